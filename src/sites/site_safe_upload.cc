#include "sites/site_safe_upload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// FNV-1a, 64 bits: stable across runs and machines, which is all a name needs here.
std::uint64_t name_hash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string safe_upload_temp_name(const std::string& filename) {
    const std::size_t prefix_len = std::strlen(SAFE_UPLOAD_PREFIX);
    if (prefix_len + filename.size() <= SAFE_UPLOAD_NAME_MAX) return SAFE_UPLOAD_PREFIX + filename;
    // "~" and 16 hex digits keep two long names with a common start apart.
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx",
                  static_cast<unsigned long long>(name_hash(filename)));
    std::size_t keep = SAFE_UPLOAD_NAME_MAX - prefix_len - (sizeof tail - 1);
    // Never cut inside a UTF-8 sequence: servers that check names would refuse the rest.
    while (keep > 0 && (static_cast<unsigned char>(filename[keep]) & 0xc0) == 0x80) --keep;
    return SAFE_UPLOAD_PREFIX + filename.substr(0, keep) + tail;
}

std::string safe_upload_temp_path(const std::string& remote_path) {
    const std::size_t slash = remote_path.rfind('/');
    if (slash == std::string::npos) return safe_upload_temp_name(remote_path);
    return remote_path.substr(0, slash + 1) + safe_upload_temp_name(remote_path.substr(slash + 1));
}

bool safe_upload_is_temp_name(const std::string& filename) {
    const std::size_t prefix_len = std::strlen(SAFE_UPLOAD_PREFIX);
    return filename.size() > prefix_len && filename.compare(0, prefix_len, SAFE_UPLOAD_PREFIX) == 0;
}
