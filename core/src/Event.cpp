#include <ferrowind/Event.hpp>
#include <ferrowind/EventMessageLogger.hpp>
#include <ferrowind/EventValidator.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <new>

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
void BasicEvent<CharT, AllocT>::destroyParameter(ParameterNodeBase* node) {
    auto* parameter = static_cast<ParameterNode*>(node);
    parameter->~ParameterNode();  // a blob value releases its share
    m_allocator->deallocate(parameter);
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::insertValue(const TermRef& term_ref, ParameterValue&& value) {
    void* memory = m_allocator->allocate(sizeof(ParameterNode));
    if (!memory) throw std::bad_alloc();
    linkNode(new (memory) ParameterNode(term_ref, std::move(value)));
}

namespace {

// A balanced tree of the next `count` chained nodes (in order, chained
// through their right links) from `cursor`, which is moved past them. Nodes
// at depth `red_depth` are red, the others black: the sizes of two sibling
// subtrees differ by one at most, so every path down ends at that depth or
// the one above it, and every path holds the same number of black nodes.
ParameterNodeBase* buildBalanced(ParameterNodeBase*& cursor, std::uint32_t count, unsigned depth,
                                 unsigned red_depth) {
    if (count == 0) return nullptr;
    const std::uint32_t before = count / 2;
    ParameterNodeBase* left = buildBalanced(cursor, before, depth + 1, red_depth);
    ParameterNodeBase* root = cursor;
    cursor = cursor->right;
    root->left = left;
    if (left) left->parent = root;
    ParameterNodeBase* right = buildBalanced(cursor, count - 1 - before, depth + 1, red_depth);
    root->right = right;
    if (right) right->parent = root;
    root->color = depth == red_depth ? ParameterNodeTraits::red() : ParameterNodeTraits::black();
    return root;
}

}  // namespace

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::endAppend() {
    m_appending = false;
    if (m_chained == 0) return;
    // The depth below the full levels: floor(log2(count + 1)).
    unsigned red_depth = 0;
    while ((std::uint64_t{2} << red_depth) <= std::uint64_t{m_chained} + 1) ++red_depth;
    ParameterNodeBase* cursor = m_chain_first;
    ParameterNodeBase* root = buildBalanced(cursor, m_chained, 0, red_depth);
    root->parent = &m_parameters;
    m_parameters.parent = root;
    m_parameters.left = m_chain_first;
    m_parameters.right = m_chain_last;
    m_chained = 0;
    m_chain_first = m_chain_last = nullptr;
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::linkNode(ParameterNode* node) {
    if (m_appending) {
        if (!m_chain_last || TermRefLess<ParameterNode>::key(m_chain_last) <= node->termRef) {
            node->right = nullptr;
            if (m_chain_last) {
                m_chain_last->right = node;
            } else {
                m_chain_first = node;
            }
            m_chain_last = node;
            ++m_chained;
            return;
        }
        endAppend();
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
    auto* header = const_cast<ParameterNodeBase*>(&m_parameters);
    const auto bounds = Algorithms::equal_range(header, term_ref, TermRefLess<ParameterNode>());
    return ValuesRange(ConstIterator(bounds.first), ConstIterator(bounds.second));
}

template <typename CharT, typename AllocT>
const typename BasicEvent<CharT, AllocT>::ParameterNode* BasicEvent<CharT, AllocT>::firstValue(
    const TermRef& term_ref) const {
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
        destroyParameter(node);
        node = next;
    }
}

template <typename CharT, typename AllocT>
void BasicEvent<CharT, AllocT>::clear() {
    endAppend();
    Algorithms::clear_and_dispose(&m_parameters, [this](ParameterNodeBase* node) { destroyParameter(node); });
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
    insertValue(term_ref, ParameterValue(std::move(blob)));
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
    insertValue(term_ref, ParameterValue(BlobType(BlobParams(*m_allocator, text, length))));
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
