// The event: an event type and a bag of typed values filed under TermRefs,
// reference counted, taken from the event allocator and reused by producers.
#pragma once

#include <ferrowind/Blob.hpp>
#include <ferrowind/DummyEventAllocator.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/intrusive/rbtree_algorithms.hpp>
#include <boost/variant.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrowind {

class EventPtr;
class EventFactory;

// Links of a value node in the event's red-black tree (the tree's header is
// one of these, inside the event).
struct ParameterNodeBase {
    ParameterNodeBase* parent = nullptr;
    ParameterNodeBase* left = nullptr;
    ParameterNodeBase* right = nullptr;
    unsigned char color = 0;  // 1 red, 0 black
};

struct ParameterNodeTraits {
    using node = ParameterNodeBase;
    using node_ptr = ParameterNodeBase*;
    using const_node_ptr = const ParameterNodeBase*;
    using color = unsigned char;

    static node_ptr get_parent(const_node_ptr n) { return n->parent; }
    static void set_parent(node_ptr n, node_ptr p) { n->parent = p; }
    static node_ptr get_left(const_node_ptr n) { return n->left; }
    static void set_left(node_ptr n, node_ptr l) { n->left = l; }
    static node_ptr get_right(const_node_ptr n) { return n->right; }
    static void set_right(node_ptr n, node_ptr r) { n->right = r; }
    static color get_color(const_node_ptr n) { return n->color; }
    static void set_color(node_ptr n, color c) { n->color = c; }
    static color black() { return 0; }
    static color red() { return 1; }
};

template <typename CharT, typename AllocT>
class BasicEvent {
public:
    using TermRef = Vocabulary::TermRef;
    using BlobType = BasicBlob<CharT, AllocT>;
    using BlobParams = typename BlobType::BlobParams;

    // The alternatives and their index numbers are a contract (codec,
    // comparisons, type names): 0 int, 1 unsigned int, 2 long, 3 unsigned
    // long, 4 float, 5 double, 6 long double, 7 ptime, 8 Blob.
    using ParameterValue = boost::variant<int, unsigned int, long, unsigned long, float, double, long double,
                                          boost::posix_time::ptime, BlobType>;

    struct ParameterNode : ParameterNodeBase {
        ParameterNode(TermRef ref, ParameterValue&& v) : termRef(ref), value(std::move(v)) {}
        // The value made in place from one of the alternatives.
        template <typename V>
        ParameterNode(TermRef ref, std::in_place_t, V&& v) : termRef(ref), value(std::forward<V>(v)) {}
        TermRef termRef;
        alignas(16) ParameterValue value;
    };

    // In-order iterator over the value nodes.
    template <typename NodeT>
    class IteratorBase {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::remove_const_t<NodeT>;
        using difference_type = std::ptrdiff_t;
        using pointer = NodeT*;
        using reference = NodeT&;

        IteratorBase() = default;
        explicit IteratorBase(const ParameterNodeBase* node) : m_node(node) {}

        reference operator*() const { return *static_cast<NodeT*>(const_cast<ParameterNodeBase*>(m_node)); }
        pointer operator->() const { return &**this; }
        IteratorBase& operator++() {
            m_node = Algorithms::next_node(const_cast<ParameterNodeBase*>(m_node));
            return *this;
        }
        IteratorBase operator++(int) {
            IteratorBase old = *this;
            ++*this;
            return old;
        }
        IteratorBase& operator--() {
            m_node = Algorithms::prev_node(const_cast<ParameterNodeBase*>(m_node));
            return *this;
        }
        IteratorBase operator--(int) {
            IteratorBase old = *this;
            --*this;
            return old;
        }
        bool operator==(const IteratorBase& other) const { return m_node == other.m_node; }
        bool operator!=(const IteratorBase& other) const { return m_node != other.m_node; }

    private:
        const ParameterNodeBase* m_node = nullptr;
    };

    using ConstIterator = IteratorBase<const ParameterNode>;
    using const_iterator = ConstIterator;
    using ValuesRange = std::pair<ConstIterator, ConstIterator>;

    class ExceptionWithTermRef : public Exception {
    public:
        ExceptionWithTermRef(const std::string& message, TermRef term_ref)
            : Exception(message), m_term_ref(term_ref) {}
        TermRef getTermRef() const { return m_term_ref; }

    private:
        TermRef m_term_ref;
    };
    class TermTypeMismatchException : public Exception {
    public:
        TermTypeMismatchException(const Vocabulary::Term& term, const ParameterValue& value)
            : Exception("Term type mismatch for term '" + term.id +
                        "': retreived type=" + valueTypeName(value.which())) {}
    };
    class TermTypeNotSerializableException : public std::exception {
    public:
        const char* what() const noexcept override { return "Term type is not serializable"; }
    };

    // Name of a value alternative as TermTypeMismatchException writes it.
    static const char* valueTypeName(int which);

    BasicEvent(const BasicEvent&) = delete;
    BasicEvent& operator=(const BasicEvent&) = delete;

    TermRef getType() const { return m_type; }
    AllocT& getAllocator() const { return *m_allocator; }

    // Adding values: each goes after the term's earlier values; nothing is
    // replaced; the TermRef is not checked. T is one of the value
    // alternatives, or BlobParams (a new blob with a copy of the bytes).
    template <typename T>
    void insert(const TermRef& term_ref, const T& value) {
        if constexpr (std::is_same_v<T, BlobParams>) {
            emplaceValue(term_ref, BlobType(value));
        } else {
            static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
                              std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
                              std::is_same_v<T, float> || std::is_same_v<T, double> ||
                              std::is_same_v<T, long double> || std::is_same_v<T, boost::posix_time::ptime> ||
                              std::is_same_v<T, BlobType>,
                          "an event value is one of the nine ParameterValue alternatives");
            emplaceValue(term_ref, value);
        }
    }

    // Text values, stored as well-formed UTF-8 (make_utf8_blob). A failure
    // logs on "stream.Event" and throws ExceptionWithTermRef; nothing is added.
    void setString(const TermRef& term_ref, const std::string& text);
    void setString(const TermRef& term_ref, const char* text);
    void setString(const TermRef& term_ref, const char* text, std::size_t length);
    // The bytes of a NUL-terminated text, unchecked.
    void setBlob(const TermRef& term_ref, const char* text);

    // The text as a blob of this event's allocator: the usable length of
    // well-formed UTF-8 (a sequence cut off at the end left out), otherwise
    // the cleansed copy.
    BlobType make_utf8_blob(const char* text, std::size_t length) const;

    // Adds a copy of every value of the other event (blobs shared).
    BasicEvent& operator+=(const BasicEvent& other);

    // Removes every value of the term, or every value.
    void clear(const TermRef& term_ref);
    void clear();

    // A producer that fills a new event can skip the tree's rebalancing per
    // value: from beginAppend() on an event without values, values are only
    // listed, and endAppend() puts them in term order (each term's values in
    // the order added) and links them as one balanced tree. More values than
    // a run holds link the list at once and go in as usual. One run per
    // thread at a time (another event's beginAppend() meanwhile does
    // nothing); isDefined() looks through the list, any other lookup or walk
    // of the event links the list first; no other thread may touch the event
    // until endAppend() (clear() and the destructor end the run themselves).
    void beginAppend();
    void endAppend() {
        if (m_appending) linkAppended();
    }
    // beginAppend() for a scope.
    class AppendRun {
    public:
        explicit AppendRun(BasicEvent& event) : m_event(event) { m_event.beginAppend(); }
        ~AppendRun() { m_event.endAppend(); }
        AppendRun(const AppendRun&) = delete;
        AppendRun& operator=(const AppendRun&) = delete;

    private:
        BasicEvent& m_event;
    };

    bool empty() const {
        endRunForRead();
        return m_parameters.left == &m_parameters;
    }
    bool isDefined(const TermRef& term_ref) const {
        if (m_appending) return isListed(term_ref);
        const ValuesRange range = equal_range(term_ref);
        return range.first != range.second;
    }
    // The values of one term in the order added.
    ValuesRange equal_range(const TermRef& term_ref) const;
    ConstIterator begin() const {
        endRunForRead();
        return ConstIterator(m_parameters.left);
    }
    ConstIterator end() const { return ConstIterator(&m_parameters); }

    // Calls `visit(node)` for every value in the order of its storage, not
    // of its term: for work whose order does not matter, without the walk
    // from node to node through the tree (nor linking a pending append run).
    template <typename Visit>
    void forEachStored(Visit&& visit) const {
        for (const NodeBlock* block = m_blocks; block; block = block->next) {
            const auto* nodes = reinterpret_cast<const ParameterNode*>(block + 1);
            for (std::uint32_t i = 0; i < block->used; ++i)
                if (nodes[i].color != kRemovedNode) visit(nodes[i]);
        }
    }

    // Readers of the first value of a term: false (out unchanged) without a
    // value; boost::bad_get when the first value is another alternative.
    template <typename T>
    bool getUInt(const TermRef& term_ref, T& out) const {
        static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned short>);
        const ParameterNode* node = firstValue(term_ref);
        if (!node) return false;
        out = static_cast<T>(boost::get<unsigned int>(node->value));
        return true;
    }
    bool getDateTime(const TermRef& term_ref, boost::posix_time::ptime& out) const;
    // Into a blob: shares the buffer. Into a string: the bytes before the first NUL.
    template <typename T>
    bool getBlob(const TermRef& term_ref, T& out) const {
        static_assert(std::is_same_v<T, BlobType> || std::is_same_v<T, std::string>);
        const ParameterNode* node = firstValue(term_ref);
        if (!node) return false;
        const BlobType& blob = boost::get<BlobType>(node->value);
        if constexpr (std::is_same_v<T, BlobType>) {
            out = blob;
        } else {
            out.assign(blob.get());
        }
        return true;
    }

    std::uint32_t use_count() const { return m_ref_count.load(std::memory_order_acquire); }

    // Set by the packet streams to ask the packet path to keep the flow's
    // packets; read by the packet path after delivery (any thread).
    std::atomic<std::uint8_t> m_store_packets{0};

private:
    friend class EventPtr;
    friend class EventFactory;
    using Algorithms = boost::intrusive::rbtree_algorithms<ParameterNodeTraits>;

    BasicEvent(TermRef type, AllocT& allocator);
    ~BasicEvent();

    void insertValue(const TermRef& term_ref, ParameterValue&& value);
    // A node holding the value, made without a temporary value.
    template <typename V>
    void emplaceValue(const TermRef& term_ref, V&& value) {
        void* memory = reserveNode();
        auto* node = new (memory) ParameterNode(term_ref, std::in_place, std::forward<V>(value));
        ++m_blocks->used;
        linkNode(node);
    }
    void linkNode(ParameterNode* node);
    void linkAppended();
    // Readers see the values of a run in progress.
    void endRunForRead() const {
        if (m_appending) const_cast<BasicEvent*>(this)->linkForRead();
    }
    void linkForRead();
    // isDefined in an append run: a look through the list, which goes on.
    bool isListed(const TermRef& term_ref) const;
    const ParameterNode* firstValue(const TermRef& term_ref) const;

    // The value nodes come from blocks, given back together when the event
    // is cleared or goes: a heap block per several values instead of one per
    // value, and a walk of the blocks instead of the tree to destroy them.
    // Each block holds twice the nodes of the one before, up to a limit: a
    // small event takes one or two blocks, a large one a handful.
    // A node removed on its own (clear of a term) is destroyed and marked.
    struct alignas(16) NodeBlock {
        NodeBlock* next;
        std::uint32_t used;      // nodes made in it
        std::uint32_t capacity;  // nodes it has room for
    };
    static_assert(sizeof(NodeBlock) == 16 && sizeof(ParameterNode) % 16 == 0);
    // Under the sanitizers each node is a heap block of its own, so they see each use.
    static constexpr std::uint32_t kFirstBlockNodes = FERROWIND_EVENT_BLOCK_CACHE ? 4 : 1;
    static constexpr std::uint32_t kMaxBlockNodes = FERROWIND_EVENT_BLOCK_CACHE ? 16 : 1;
    static constexpr unsigned char kRemovedNode = 2;  // a colour no linked node has
    // Room for the next node (counted in `used` once the node is made);
    // std::bad_alloc when the heap is exhausted.
    void* reserveNode() {
        if (!m_blocks || m_blocks->used == m_blocks->capacity) addNodeBlock();
        return reinterpret_cast<unsigned char*>(m_blocks + 1) +
               std::size_t{m_blocks->used} * sizeof(ParameterNode);
    }
    void addNodeBlock();

    TermRef m_type;
    ParameterNodeBase m_parameters;  // the tree's header
    AllocT* m_allocator;
    std::atomic<std::uint32_t> m_ref_count{0};
    NodeBlock* m_blocks = nullptr;  // the newest first
    // In an append run: its values are listed in the thread's run buffer.
    bool m_appending = false;
};

using Event = BasicEvent<char, DummyEventAllocator>;
using ParameterValue = Event::ParameterValue;
using ParameterNode = Event::ParameterNode;

extern template class BasicEvent<char, DummyEventAllocator>;

// Counted handle of one event; copies add a holder, the last release
// destroys the values and gives the block back. Handles may be released on
// any thread.
class EventPtr {
public:
    EventPtr() noexcept = default;
    EventPtr(const EventPtr& other) noexcept : m_event_ptr(other.m_event_ptr) { acquire(); }
    EventPtr(EventPtr&& other) noexcept : m_event_ptr(other.m_event_ptr) { other.m_event_ptr = nullptr; }
    EventPtr& operator=(const EventPtr& other) noexcept {
        if (m_event_ptr != other.m_event_ptr) {
            EventPtr copy(other);
            swap(copy);
        }
        return *this;
    }
    EventPtr& operator=(EventPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_event_ptr = other.m_event_ptr;
            other.m_event_ptr = nullptr;
        }
        return *this;
    }
    ~EventPtr() { reset(); }

    void reset() noexcept;
    void swap(EventPtr& other) noexcept { std::swap(m_event_ptr, other.m_event_ptr); }

    Event* get() const noexcept { return m_event_ptr; }
    Event* operator->() const noexcept { return m_event_ptr; }
    Event& operator*() const noexcept { return *m_event_ptr; }
    explicit operator bool() const noexcept { return m_event_ptr != nullptr; }
    bool operator==(const EventPtr& other) const noexcept { return m_event_ptr == other.m_event_ptr; }
    bool operator!=(const EventPtr& other) const noexcept { return m_event_ptr != other.m_event_ptr; }

private:
    friend class EventFactory;
    explicit EventPtr(Event* event) noexcept : m_event_ptr(event) { acquire(); }
    void acquire() noexcept {
        if (m_event_ptr) m_event_ptr->m_ref_count.fetch_add(1, std::memory_order_relaxed);
    }

    Event* m_event_ptr = nullptr;
};

using EventContainer = std::vector<EventPtr>;

// Makes events with the process-wide event allocator.
class EventFactory {
public:
    // The single, stateless source of the event allocator (created once).
    class EventAllocatorFactory {
    public:
        static EventAllocatorFactory& getInstance();
        static void createInstance();
        DummyEventAllocator& getAllocator() { return m_allocator; }

    private:
        EventAllocatorFactory() = default;
        DummyEventAllocator m_allocator;
        static std::once_flag m_instance_flag;
        static std::atomic<EventAllocatorFactory*> m_instance_ptr;
    };

    EventFactory() : EventFactory(EventAllocatorFactory::getInstance()) {}
    explicit EventFactory(EventAllocatorFactory& factory) : m_allocator_ptr(&factory.getAllocator()) {}

    // Gives `event` an empty event of the type: the held event itself when
    // this handle is its only holder and the type matches (its values are
    // cleared; m_store_packets is kept), else a new one. The handle is left
    // empty when the heap is exhausted.
    void create(EventPtr& event, Vocabulary::TermRef type) const;

    DummyEventAllocator& getAllocator() const { return *m_allocator_ptr; }

private:
    DummyEventAllocator* m_allocator_ptr;
};

}  // namespace ferrowind
