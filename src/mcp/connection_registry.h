// Which of the agent endpoint's open connections goes when room is needed:
// the one policy that decides whether a client without the token can take a
// token holder's place.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvane::mcp::server {

// The open connections, and which of them may be closed to make room, in the
// order they go: first those that have written their last reply and drain
// what their client still sends; then those that never passed the bearer
// check, longest open first; then, only when none of those is left, those
// that passed it and wait for their next request with none of it read,
// longest waiting first. Draining connections go all at once, since each of
// them has written its last reply and a crowd of them would otherwise make
// every newcomer wait for one to close; the others go one at a time. A
// connection whose request is being read, answered or written is never
// chosen. A chosen connection no longer counts as open; its own thread
// closes it. Every step is safe from any thread.
class Registry {
  public:
    class Member;
    using Listed = std::list<std::weak_ptr<Member>>;
    // Connections chosen to go, in the order they go.
    using Chosen = std::vector<std::shared_ptr<Member>>;

    // What the registry keeps in each connection; guarded by its lock.
    class Member {
      public:
        virtual ~Member() = default;

      private:
        friend class Registry;
        // The list it may be chosen from, if any.
        Listed* list_ = nullptr;
        Listed::iterator at_;
        bool chosen_ = false;
    };

    // Whether another connection may be taken in with `bound` open at most.
    bool has_room(std::size_t bound) const;
    // Makes room for one more: chooses what may go (for the caller to
    // close), unless one chosen earlier is still closing; the leave of any
    // of them then says that there is room. None when none may go now.
    Chosen make_room_for_one();
    // Takes a new connection in, as one that never passed the bearer check.
    void admit(const std::shared_ptr<Member>& member);
    // Chooses what to close because the process is short of descriptors;
    // none when none may go. A leave says that there is room.
    Chosen make_room();
    // It passed the bearer check. False when it was chosen to go first.
    bool trust(Member& member);
    // It passed the check and waits for its next request, none of it read.
    void idle(Member& member);
    // It reads or answers a request again. False when it was chosen to go
    // first.
    bool busy(Member& member);
    // It has written its last reply and only drains what its client still
    // sends. False when it was chosen to go first.
    bool drain(Member& member);
    // It ends.
    struct Left {
        // It was the last one open.
        bool last = false;
        // Room was awaited.
        bool room = false;
    };
    Left leave(Member& member);
    std::vector<std::shared_ptr<Member>> open() const;
    bool empty() const;

  private:
    // The caller holds mutex_.
    Chosen choose();
    static void unlist(Member& member);
    void list_in(Listed& list, Member& member);

    mutable std::mutex mutex_;
    std::unordered_map<const Member*, std::weak_ptr<Member>> open_;  // guarded by mutex_
    // Open and not chosen to go.
    std::size_t counted_ = 0;  // guarded by mutex_
    Listed draining_;          // guarded by mutex_
    Listed untrusted_;         // guarded by mutex_
    Listed idle_;              // guarded by mutex_
    // Room is awaited from a connection chosen to go.
    bool awaited_ = false;  // guarded by mutex_
};

}  // namespace korvane::mcp::server
