// A lock-free stack of intrusive nodes whose head is one 64-bit word: the top
// node's address in the low 48 bits, a count of the head's changes in the high
// 16. A pop whose top was popped and pushed again meanwhile (ABA) then fails
// its compare-and-swap instead of linking a node another thread now owns.
//
// Nodes link through a field of their own, named by the Link policy:
//   static Node* next(const Node*);        read by pop() on a node another
//                                          thread may pop at the same time:
//                                          atomic where pop() is used
//   static void setNext(Node*, Node*);
//
// Several threads may push, pop and take all at once. A node belongs to the
// stack from its push until a pop or takeAll() returns it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

namespace ferrowind {

template <typename Node, typename Link>
class TaggedStack {
public:
    // The one place that assumes user-space addresses fit in 48 bits (x86-64
    // and AArch64 with four-level page tables, Linux's default): the 16 bits
    // above them carry the tag.
    static constexpr unsigned ADDRESS_BITS = 48;
    static constexpr std::uint64_t ADDRESS_MASK = (std::uint64_t{1} << ADDRESS_BITS) - 1;
    static_assert(sizeof(void*) == sizeof(std::uint64_t), "a tagged head needs 64-bit pointers");

    TaggedStack() = default;
    TaggedStack(const TaggedStack&) = delete;
    TaggedStack& operator=(const TaggedStack&) = delete;

    // Pushes a chain of nodes already linked from `first` to `last`.
    void push(Node* first, Node* last) {
        const std::uint64_t address = addressOf(first);
        std::uint64_t word = m_head.load(std::memory_order_acquire);
        do {
            Link::setNext(last, top(word));
        } while (!m_head.compare_exchange_weak(word, retag(word, address), std::memory_order_seq_cst,
                                               std::memory_order_acquire));
    }
    void push(Node* node) { push(node, node); }

    // The top node, or null when empty.
    Node* pop() {
        std::uint64_t word = m_head.load(std::memory_order_acquire);
        while (Node* node = top(word)) {
            if (m_head.compare_exchange_weak(word, retag(word, addressOf(Link::next(node))),
                                             std::memory_order_acq_rel, std::memory_order_acquire))
                return node;
        }
        return nullptr;
    }

    // Every node, newest first, linked through Link; null when empty.
    Node* takeAll() {
        std::uint64_t word = m_head.load(std::memory_order_acquire);
        while (top(word) != nullptr) {
            if (m_head.compare_exchange_weak(word, retag(word, 0), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                break;
        }
        return top(word);
    }

    // seq_cst: a consumer that announces it sleeps and then finds the stack
    // empty is sure a push after its announcement will see it.
    bool empty(std::memory_order order = std::memory_order_acquire) const {
        return top(m_head.load(order)) == nullptr;
    }

private:
    static std::uint64_t addressOf(const Node* node) {
        const auto address = reinterpret_cast<std::uint64_t>(node);
        assert((address & ~ADDRESS_MASK) == 0 && "a node's address wider than 48 bits");
        return address;
    }
    static Node* top(std::uint64_t word) { return reinterpret_cast<Node*>(word & ADDRESS_MASK); }
    static std::uint64_t retag(std::uint64_t word, std::uint64_t address) {
        return ((word & ~ADDRESS_MASK) + (ADDRESS_MASK + 1)) | address;  // the tag wraps at 16 bits
    }

    std::atomic<std::uint64_t> m_head{0};
};

}  // namespace ferrowind
