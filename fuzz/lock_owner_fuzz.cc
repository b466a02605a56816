// Feeds arbitrary bytes to the reader of a lock's owner file (written by whatever run held
// the lock, or by anyone who can write to the server): it must not crash, and an owner it
// accepts must write out as text that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sites/site_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lock_owner o;
    if (!lock_owner_parse(text, o)) return 0;
    if (o.token.empty()) std::abort();
    lock_owner again;
    if (!lock_owner_parse(lock_owner_text(o), again)) std::abort();
    if (again.token != o.token || again.host != o.host || again.pid != o.pid ||
        again.started != o.started || again.heartbeat != o.heartbeat || again.ci_url != o.ci_url)
        std::abort();
    (void)lock_holder_text(&o);
    return 0;
}
