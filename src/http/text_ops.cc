/*
 * Splits delimited text with quoted parts into items and pairs, encodes base64, and computes MD5
 * digests as lowercase hex through OpenSSL. text_pairs builds on text_split, so a separator inside
 * quotes divides no pair. The md5_hex helpers feed a local md5_state and read it with hex(), which
 * leaves the state open for more input.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "http/http.h"

// Quotes stay in the items and blanks go only at the ends. With separator ',', quote '"' and a
// space as blank, the text a, "b,c" , gives a, "b,c" and an empty item, because finish() also runs
// after the last separator; empty text gives one empty item.
std::vector<std::string> text_split(const std::string& text, char separator,
                                    const std::string& quotes, const std::string& blanks) {
    std::vector<std::string> items;
    std::string item;
    char in_quote = 0;
    auto finish = [&] {
        std::size_t b = item.find_first_not_of(blanks);
        if (b == std::string::npos) {
            items.emplace_back();
        } else {
            std::size_t e = item.find_last_not_of(blanks);
            items.push_back(item.substr(b, e - b + 1));
        }
        item.clear();
    };
    for (char c : text) {
        if (in_quote) {
            if (c == in_quote) in_quote = 0;
            item.push_back(c);
        } else if (c == separator) {
            finish();
        } else {
            // Only the same character closes the quote; an unclosed one takes in the rest of the
            // text.
            if (quotes.find(c) != std::string::npos) in_quote = c;
            item.push_back(c);
        }
    }
    finish();
    return items;
}

std::vector<text_pair> text_pairs(const std::string& text, char separator, char assigner,
                                  const std::string& quotes, const std::string& blanks) {
    std::vector<text_pair> pairs;
    for (std::string& item : text_split(text, separator, quotes, blanks)) {
        // The first assigner splits: a=b=c gives a and b=c. Without one the value is nullopt,
        // while a= has an empty value.
        std::size_t eq = item.find(assigner);
        if (eq == std::string::npos) {
            pairs.push_back({std::move(item), std::nullopt});
        } else {
            pairs.push_back({item.substr(0, eq), item.substr(eq + 1)});
        }
    }
    return pairs;
}

std::string text_unwrap(const std::string& text, char c) {
    std::size_t b = 0, e = text.size();
    // Each end is tested on its own, so an unpaired c goes too; e > b keeps a lone c from being
    // counted twice.
    if (e > b && text[b] == c) ++b;
    if (e > b && text[e - 1] == c) --e;
    return text.substr(b, e - b);
}

std::string base64_encode(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 bytes per started group of 3 plus a NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // Drops the NUL: 4 input bytes need a 9-byte buffer and leave n = 8.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

md5_state::md5_state() : ctx(EVP_MD_CTX_new()) { reset(); }

md5_state::md5_state(const md5_state& other) : ctx(EVP_MD_CTX_new()) {
    EVP_MD_CTX_copy_ex(ctx.get(), other.ctx.get());
}

md5_state& md5_state::operator=(const md5_state& other) {
    if (this != &other) EVP_MD_CTX_copy_ex(ctx.get(), other.ctx.get());
    return *this;
}

void md5_state::reset() { EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr); }

void md5_state::feed(const void* data, std::size_t len) {
    if (len > 0) EVP_DigestUpdate(ctx.get(), data, len);
}

std::string md5_state::hex() const {
    // Finish a copy, so that the state can still be continued or finished again.
    std::unique_ptr<EVP_MD_CTX, ctx_free> copy(EVP_MD_CTX_new());
    EVP_MD_CTX_copy_ex(copy.get(), ctx.get());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(copy.get(), digest.data(), &len);
    std::string out;
    out.reserve(2 * len);
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

std::string md5_hex(const std::string& text) {
    md5_state s;
    s.feed(text);
    return s.hex();
}

// Reads from the current offset and leaves the descriptor at the end. A read error gives an empty
// string, an empty file the digest of no data.
std::string md5_hex_fd(int fd) {
    md5_state s;
    std::array<char, 4096> buf;
    for (;;) {
        long n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "";
        if (n == 0) break;
        s.feed(buf.data(), static_cast<std::size_t>(n));
    }
    return s.hex();
}
