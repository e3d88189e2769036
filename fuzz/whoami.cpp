// The identity check's reading of Quarn's answer to "/users/current"
// (`internal::read_body`, `internal::read_whoami`).
//
// Input: the body of a successful answer.
#include <cstddef>
#include <cstdint>

#include "mcp/internal.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace internal = korvane::mcp::internal;
    const auto answer = internal::read_body(korvane::fuzz::as_text(data, size));
    if (!answer) return 0;
    // Whatever was read can be written out again, as a tool result is.
    (void)answer->dump();
    const auto who = internal::read_whoami(*answer);
    if (!who) return 0;
    KORVANE_FUZZ_CHECK(!who->email.empty() && !internal::is_guest(who->email),
                       "a named user who is not a guest");
    KORVANE_FUZZ_CHECK(who->email == answer->at("email").get<std::string>(), "the e-mail as sent");
    const auto out = who->to_json();
    KORVANE_FUZZ_CHECK(out.size() == 2 && out.begin().key() == "email",
                       "email, then technical_user");
    (void)out.dump();
    return 0;
}
