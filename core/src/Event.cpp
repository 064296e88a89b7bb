#include <ferrowind/Event.hpp>
#include <ferrowind/EventMessageLogger.hpp>
#include <ferrowind/EventValidator.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace ferrowind {

namespace {

// Orders nodes, and nodes against keys, by TermRef.
template <typename NodeT>
struct TermRefLess {
    using TermRef = Vocabulary::TermRef;
    static TermRef key(const ParameterNodeBase* node) { return static_cast<const NodeT*>(node)->termRef; }
    bool operator()(const ParameterNodeBase* a, const ParameterNodeBase* b) const { return key(a) < key(b); }
    bool operator()(const ParameterNodeBase* a, const TermRef& b) const { return key(a) < b; }
    bool operator()(const TermRef& a, const ParameterNodeBase* b) const { return a < key(b); }
};

}  // namespace

template <typename CharT, typename AllocT>
const char* BasicEvent<CharT, AllocT>::valueTypeName(int which) {
    static const char* const names[] = {"int32",  "uint32",      "int64", "uint64", "float",
                                        "double", "long double", "ptime", "string"};
    return (which >= 0 && which < 9) ? names[which] : "Unknown";
}

template <typename CharT, typename AllocT>
BasicEvent<CharT, AllocT>::BasicEvent(TermRef type, AllocT& allocator)
    : m_type(type), m_allocator(&allocator) {
    Algorithms::init_header(&m_parameters);
}

template <typename CharT, typename AllocT>
BasicEvent<CharT, AllocT>::~BasicEvent() {
    clear();
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::addNodeBlock() {
    const std::uint32_t capacity =
        m_blocks ? std::min(m_blocks->capacity * 2, kMaxBlockNodes) : kFirstBlockNodes;
    void* memory = m_allocator->allocate(sizeof(NodeBlock) + capacity * sizeof(ParameterNode));
    if (!memory) throw std::bad_alloc();
    m_blocks = new (memory) NodeBlock{m_blocks, 0, capacity};
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::insertValue(const TermRef& term_ref, ParameterValue&& value) {
    void* memory = reserveNode();
    auto* node = new (memory) ParameterNode(term_ref, std::move(value));
    ++m_blocks->used;
    linkNode(node);
}

namespace {

// The shape of a balanced tree of `count` nodes in order: the middle node is
// the root of the nodes before and after it, recursively. Nodes at depth
// floor(log2(count + 1)) are red, the others black: the sizes of two sibling
// subtrees differ by one at most, so every path down ends at that depth or
// the one above it, and every path holds the same number of black nodes.
// Indexes into the nodes; kNone for none (the root's parent: the header),
// one past the largest run, where the linking finds a null node.
constexpr std::uint32_t kShapedCounts = 64;
constexpr std::uint8_t kNone = kShapedCounts;
constexpr unsigned kPlaceBits = 6;  // a place in a run
static_assert(kShapedCounts == 1u << kPlaceBits);
struct TreeShape {
    // A node's links and colour side by side: one load per node.
    struct Place {
        std::uint8_t left, right, parent;
        unsigned char color;
    };
    Place at[kShapedCounts];
    std::uint8_t root;
};

unsigned redDepth(std::uint32_t count) {
    unsigned depth = 0;
    while ((std::uint64_t{2} << depth) <= std::uint64_t{count} + 1) ++depth;
    return depth;
}

std::uint8_t shapeOf(TreeShape& shape, std::uint32_t first, std::uint32_t count, unsigned depth,
                     unsigned red_depth, std::uint8_t parent) {
    if (count == 0) return kNone;
    const std::uint32_t before = count / 2;
    const auto root = static_cast<std::uint8_t>(first + before);
    TreeShape::Place& place = shape.at[root];
    place.parent = parent;
    place.left = shapeOf(shape, first, before, depth + 1, red_depth, root);
    place.right = shapeOf(shape, root + 1, count - 1 - before, depth + 1, red_depth, root);
    place.color = depth == red_depth ? ParameterNodeTraits::red() : ParameterNodeTraits::black();
    return root;
}

// The shapes for 1 to kShapedCounts nodes, made once.
const TreeShape& shapeFor(std::uint32_t count) {
    static const std::vector<TreeShape> shapes = [] {
        std::vector<TreeShape> all(kShapedCounts + 1);
        for (std::uint32_t n = 1; n <= kShapedCounts; ++n)
            all[n].root = shapeOf(all[n], 0, n, 0, redDepth(n), kNone);
        return all;
    }();
    return shapes[count];
}

// The thread's append run: its event and the nodes listed so far (zeroed:
// no initialisation on first use).
struct AppendBuffer {
    const void* owner;
    std::uint32_t count;
    ParameterNodeBase* nodes[kShapedCounts];
};
thread_local AppendBuffer t_append;

}  // namespace

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::beginAppend() {
    if (m_appending || !empty() || t_append.owner) return;
    t_append.owner = this;
    t_append.count = 0;
    m_appending = true;
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::linkAppended() {
    m_appending = false;
    AppendBuffer& run = t_append;
    run.owner = nullptr;
    const std::uint32_t count = run.count;
    if (count == 0) return;
    // Into term order, each term's values in the order added: sorted as
    // numbers holding the term and then the place in the list. nodes[kNone]
    // is null: a missing child is linked without a test.
    ParameterNodeBase* nodes[kShapedCounts + 1];
    std::uint64_t keys[kShapedCounts];
    std::uint64_t too_large = 0;  // terms that leave no room for the place
    bool in_order = true;
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const TermRef term = TermRefLess<ParameterNode>::key(run.nodes[i]);
        too_large |= term >> (64 - kPlaceBits);
        const std::uint64_t key = (term << kPlaceBits) | i;
        in_order = in_order && key >= previous;
        previous = key;
        keys[i] = key;
    }
    if (too_large != 0) {
        std::stable_sort(run.nodes, run.nodes + count, TermRefLess<ParameterNode>());
        std::copy(run.nodes, run.nodes + count, nodes);
    } else if (in_order) {
        std::copy(run.nodes, run.nodes + count, nodes);
    } else {
        // Insertion: producers add their terms mostly in order.
        for (std::uint32_t i = 1; i < count; ++i) {
            const std::uint64_t key = keys[i];
            std::uint32_t j = i;
            for (; j > 0 && key < keys[j - 1]; --j) keys[j] = keys[j - 1];
            keys[j] = key;
        }
        for (std::uint32_t i = 0; i < count; ++i) nodes[i] = run.nodes[keys[i] & (kShapedCounts - 1)];
    }
    nodes[kNone] = nullptr;
    const TreeShape& shape = shapeFor(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ParameterNodeBase* n = nodes[i];
        const TreeShape::Place place = shape.at[i];
        n->left = nodes[place.left];
        n->right = nodes[place.right];
        n->parent = nodes[place.parent];
        n->color = place.color;
    }
    ParameterNodeBase* root = nodes[shape.root];
    root->parent = &m_parameters;
    m_parameters.parent = root;
    m_parameters.left = nodes[0];
    m_parameters.right = nodes[count - 1];
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::linkForRead() {
    // Nothing listed yet: the run goes on.
    if (t_append.count != 0) linkAppended();
}

template <typename CharT, typename AllocT>
bool BasicEvent<CharT, AllocT>::isListed(const TermRef& term_ref) const {
    const AppendBuffer& run = t_append;
    for (std::uint32_t i = 0; i < run.count; ++i)
        if (TermRefLess<ParameterNode>::key(run.nodes[i]) == term_ref) return true;
    return false;
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::linkNode(ParameterNode* node) {
    if (m_appending) {
        AppendBuffer& run = t_append;
        if (run.count < kShapedCounts) {
            run.nodes[run.count++] = node;
            return;
        }
        linkAppended();
    }
    // After every node of the same TermRef: values of a term keep their order.
    // Producers that add their terms in ascending order skip the descent.
    ParameterNodeBase* last = m_parameters.right;  // the rightmost node, or the header when empty
    if (last == &m_parameters || TermRefLess<ParameterNode>::key(last) <= node->termRef) {
        Algorithms::push_back(&m_parameters, node);
    } else {
        Algorithms::insert_equal_upper_bound(&m_parameters, node, TermRefLess<ParameterNode>());
    }
}

template <typename CharT, typename AllocT>
typename BasicEvent<CharT, AllocT>::ValuesRange BasicEvent<CharT, AllocT>::equal_range(
    const TermRef& term_ref) const {
    endRunForRead();
    auto* header = const_cast<ParameterNodeBase*>(&m_parameters);
    const auto bounds = Algorithms::equal_range(header, term_ref, TermRefLess<ParameterNode>());
    return ValuesRange(ConstIterator(bounds.first), ConstIterator(bounds.second));
}

template <typename CharT, typename AllocT>
const typename BasicEvent<CharT, AllocT>::ParameterNode* BasicEvent<CharT, AllocT>::firstValue(
    const TermRef& term_ref) const {
    endRunForRead();
    auto* header = const_cast<ParameterNodeBase*>(&m_parameters);
    ParameterNodeBase* node = Algorithms::lower_bound(header, term_ref, TermRefLess<ParameterNode>());
    if (node == header) return nullptr;
    const auto* parameter = static_cast<const ParameterNode*>(node);
    return parameter->termRef == term_ref ? parameter : nullptr;
}

template <typename CharT, typename AllocT>
bool BasicEvent<CharT, AllocT>::getDateTime(const TermRef& term_ref, boost::posix_time::ptime& out) const {
    const ParameterNode* node = firstValue(term_ref);
    if (!node) return false;
    out = boost::get<boost::posix_time::ptime>(node->value);
    return true;
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::clear(const TermRef& term_ref) {
    endAppend();
    auto* header = &m_parameters;
    ParameterNodeBase* node = Algorithms::lower_bound(header, term_ref, TermRefLess<ParameterNode>());
    while (node != header && static_cast<ParameterNode*>(node)->termRef == term_ref) {
        ParameterNodeBase* next = Algorithms::next_node(node);
        Algorithms::erase(header, node);
        node->color = kRemovedNode;                           // its memory goes with its block
        static_cast<ParameterNode*>(node)->~ParameterNode();  // a blob value releases its share
        node = next;
    }
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::clear() {
    endAppend();
    for (NodeBlock* block = m_blocks; block;) {
        auto* nodes = reinterpret_cast<ParameterNode*>(block + 1);
        for (std::uint32_t i = 0; i < block->used; ++i) {
            // Only a blob value holds anything (its share): the other values
            // are trivially destroyed, so the variant's dispatch is skipped.
            static_assert(std::is_trivially_destructible_v<boost::posix_time::ptime> &&
                          std::is_trivially_destructible_v<long double>);
            if (nodes[i].color == kRemovedNode) continue;
            if (BlobType* blob = boost::get<BlobType>(&nodes[i].value)) blob->release();
        }
        NodeBlock* next = block->next;
        m_allocator->deallocate(block);
        block = next;
    }
    m_blocks = nullptr;
    Algorithms::init_header(&m_parameters);
}

template <typename CharT, typename AllocT>
BasicEvent<CharT, AllocT>& BasicEvent<CharT, AllocT>::operator+=(const BasicEvent& other) {
    if (&other == this) {
        // Adding to itself: copy what is there now, once.
        std::vector<std::pair<TermRef, ParameterValue>> values;
        for (const ParameterNode& node : *this) values.emplace_back(node.termRef, node.value);
        for (auto& value : values) insertValue(value.first, std::move(value.second));
        return *this;
    }
    for (const ParameterNode& node : other) insertValue(node.termRef, ParameterValue(node.value));
    return *this;
}

template <typename CharT, typename AllocT>
typename BasicEvent<CharT, AllocT>::BlobType BasicEvent<CharT, AllocT>::make_utf8_blob(
    const char* text, std::size_t length) const {
    // Most texts are plain ASCII, well-formed as they are; a null text goes
    // to the validator, which refuses it.
    if (text && EventValidator::isAscii(text, length))
        return BlobType(BlobParams(*m_allocator, text, length));
    std::size_t usable = 0;
    if (EventValidator::isValidUTF8(text, length, &usable)) {
        return BlobType(BlobParams(*m_allocator, text, usable));
    }
    BlobType blob = BlobType::create(*m_allocator, EventValidator::getCleansedUTF8Length(text, length));
    if (blob.isNull()) throw std::bad_alloc();
    std::size_t written = 0;
    EventValidator::cleanseUTF8(*m_allocator, text, length, blob.mutableData(), &written);
    blob.resize(written);
    return blob;
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::setString(const TermRef& term_ref, const char* text, std::size_t length) {
    BlobType blob;
    try {
        blob = make_utf8_blob(text, length);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(*EventMessageLogger::get(),
                        "term_ref: " << term_ref << " - " << e.what() << " - rethrowing");
        throw ExceptionWithTermRef(e.what(), term_ref);
    }
    emplaceValue(term_ref, std::move(blob));  // made in its node: no temporary value
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::setString(const TermRef& term_ref, const std::string& text) {
    setString(term_ref, text.data(), text.size());
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::setString(const TermRef& term_ref, const char* text) {
    // A null text reaches the validator, which refuses it.
    setString(term_ref, text, text ? std::strlen(text) : 0);
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::setBlob(const TermRef& term_ref, const char* text) {
    const std::size_t length = text ? std::strlen(text) : 0;
    emplaceValue(term_ref, BlobType(BlobParams(*m_allocator, text, length)));
}

template class BasicEvent<char, DummyEventAllocator>;

void EventPtr::reset() noexcept {
    Event* event = m_event_ptr;
    if (!event) return;
    m_event_ptr = nullptr;
    if (event->m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DummyEventAllocator* allocator = event->m_allocator;
        event->~Event();
        allocator->deallocate(event);
    }
}

std::once_flag EventFactory::EventAllocatorFactory::m_instance_flag;
std::atomic<EventFactory::EventAllocatorFactory*> EventFactory::EventAllocatorFactory::m_instance_ptr{
    nullptr};

void EventFactory::EventAllocatorFactory::createInstance() {
    static EventAllocatorFactory instance;  // destroyed at process exit
    m_instance_ptr.store(&instance, std::memory_order_release);
}

EventFactory::EventAllocatorFactory& EventFactory::EventAllocatorFactory::getInstance() {
    std::call_once(m_instance_flag, &EventAllocatorFactory::createInstance);
    return *m_instance_ptr.load(std::memory_order_acquire);
}

void EventFactory::create(EventPtr& event, Vocabulary::TermRef type) const {
    Event* held = event.get();
    // Sole holder (a release on another thread is seen through the acquire
    // load): reuse the block.
    if (held && held->m_type == type && held->m_ref_count.load(std::memory_order_acquire) == 1) {
        held->clear();
        return;
    }
    void* memory = m_allocator_ptr->allocate(sizeof(Event));
    if (!memory) {
        event.reset();
        return;
    }
    event = EventPtr(new (memory) Event(type, *m_allocator_ptr));
}

}  // namespace ferrowind
