#include <ferrowind/RegexBudget.hpp>

#include <algorithm>

namespace ferrowind {

namespace regex_budget_detail {

struct ThreadBudget {
    bool active = false;
    std::int64_t leftNs = 0;
};

thread_local ThreadBudget t_budget;

}  // namespace regex_budget_detail

using regex_budget_detail::t_budget;

RegexBudget::Scope::Scope(std::chrono::microseconds budget)
    : m_outer_active(t_budget.active), m_outer_left_ns(t_budget.leftNs) {
    const std::int64_t own = std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
    t_budget.leftNs = m_outer_active ? std::min(own, m_outer_left_ns) : own;
    t_budget.active = true;
    m_start_left_ns = t_budget.leftNs;
}

RegexBudget::Scope::~Scope() {
    const std::int64_t used = m_start_left_ns - t_budget.leftNs;
    t_budget.active = m_outer_active;
    t_budget.leftNs = m_outer_left_ns - (m_outer_active ? used : 0);
}

bool RegexBudget::spent() { return t_budget.active && t_budget.leftNs <= 0; }

void RegexBudget::charge(std::chrono::nanoseconds taken) {
    if (t_budget.active) t_budget.leftNs -= taken.count();
}

}  // namespace ferrowind
