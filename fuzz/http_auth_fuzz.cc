// Challenges (WWW-Authenticate), the server's Authentication-Info and the DAV header are
// all split by the same quote-aware text operations; the first line of the input is a
// challenge, the rest an Authentication-Info value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string challenge = input.substr(0, nl);
    std::string info = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    auth_session sess;
    auth_setup(sess, "user", "p\xe4ss");
    if (auth_take_challenge(sess, challenge)) {
        std::string body = "request body";
        auth_begin_request(sess, "PUT", "/x", &body, -1);
        (void)auth_request(sess);
        auth_feed_body(sess, info.data(), info.size());
        (void)auth_check_info(sess, info);
        (void)auth_request(sess);
    }
    (void)text_split(info, ',', "\"'", " \r\n\t");
    (void)text_unwrap(challenge, '"');
    auth_teardown(sess);
    return 0;
}
