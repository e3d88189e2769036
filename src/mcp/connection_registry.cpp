/*
 * Tracks every open connection in open_, keyed by address with a weak pointer, and places those
 * that may be closed on one of three lists. Each Member remembers its list and its iterator there,
 * so unlist removes it in constant time. counted_ counts the open members not yet chosen, so
 * open_.size() minus counted_ is the number chosen but not yet gone. A chosen member is marked, so
 * later trust, busy and drain calls on it return false.
 */
#include "mcp/connection_registry.h"

#include <utility>

namespace korvane::mcp::server {

void Registry::unlist(Member& member) {
    if (!member.list_) return;
    member.list_->erase(member.at_);
    member.list_ = nullptr;
}

void Registry::list_in(Listed& list, Member& member) {
    // Only members still in open_ are listed, and one that has left is ignored. The entry goes to
    // the back, so older entries are chosen first.
    const auto it = open_.find(&member);
    if (it == open_.end()) return;
    unlist(member);
    member.list_ = &list;
    member.at_ = list.insert(list.end(), it->second);
}

Registry::Chosen Registry::choose() {
    Chosen chosen;
    // Every live draining member is taken in one pass. Taking an untrusted or idle member returns
    // at once, and the idle list is searched only when the first two lists yielded nothing.
    for (Listed* list : {&draining_, &untrusted_, &idle_}) {
        for (auto it = list->begin(); it != list->end();) {
            auto member = it->lock();
            // One that is ending leaves by itself.
            if (!member) {
                ++it;
                continue;
            }
            it = list->erase(it);
            member->list_ = nullptr;
            member->chosen_ = true;
            --counted_;
            chosen.push_back(std::move(member));
            if (list != &draining_) return chosen;
        }
        if (!chosen.empty()) break;
    }
    return chosen;
}

bool Registry::has_room(std::size_t bound) const {
    std::lock_guard lock(mutex_);
    return open_.size() < bound;
}

Registry::Chosen Registry::make_room_for_one() {
    std::lock_guard lock(mutex_);
    // One chosen earlier is still closing.
    if (open_.size() > counted_) {
        awaited_ = true;
        return {};
    }
    auto to_close = choose();
    awaited_ = !to_close.empty();
    return to_close;
}

void Registry::admit(const std::shared_ptr<Member>& member) {
    std::lock_guard lock(mutex_);
    open_.emplace(member.get(), member);
    ++counted_;
    list_in(untrusted_, *member);
}

Registry::Chosen Registry::make_room() {
    std::lock_guard lock(mutex_);
    auto to_close = choose();
    if (!to_close.empty()) awaited_ = true;
    return to_close;
}

bool Registry::trust(Member& member) {
    std::lock_guard lock(mutex_);
    if (member.chosen_) return false;
    unlist(member);
    return true;
}

void Registry::idle(Member& member) {
    std::lock_guard lock(mutex_);
    // A member still on the untrusted or draining list is not moved to idle.
    if (member.chosen_ || member.list_) return;
    list_in(idle_, member);
}

bool Registry::busy(Member& member) {
    std::lock_guard lock(mutex_);
    if (member.chosen_) return false;
    // Only an idle listing is dropped; a draining or untrusted member keeps its place.
    if (member.list_ == &idle_) unlist(member);
    return true;
}

bool Registry::drain(Member& member) {
    std::lock_guard lock(mutex_);
    if (member.chosen_) return false;
    list_in(draining_, member);
    return true;
}

Registry::Left Registry::leave(Member& member) {
    std::lock_guard lock(mutex_);
    unlist(member);
    const auto it = open_.find(&member);
    if (it == open_.end()) return {};
    // choose has already uncounted a chosen member, so it is not subtracted twice.
    if (!member.chosen_) --counted_;
    member.chosen_ = true;
    open_.erase(it);
    // exchange clears awaited_, so only the first leave after a choice reports the room.
    return {open_.empty(), std::exchange(awaited_, false)};
}

std::vector<std::shared_ptr<Registry::Member>> Registry::open() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Member>> out;
    out.reserve(open_.size());
    for (const auto& [key, weak] : open_) {
        if (auto member = weak.lock()) out.push_back(std::move(member));
    }
    return out;
}

bool Registry::empty() const {
    std::lock_guard lock(mutex_);
    return open_.empty();
}

}  // namespace korvane::mcp::server
