#include "config/netrc.h"

#include <array>
#include <cstring>
#include <utility>

#include "net/unique_fd.h"

namespace {

// Lines are read in pieces of at most this many bytes less one, each counted as a line.
constexpr int NETRC_LINE_MAX = 5120;

bool netrc_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The keyword whose value the next token is.
enum class netrc_key { none, machine, login, password, account, macdef };

const char* netrc_key_name(netrc_key k) {
    switch (k) {
        case netrc_key::machine:
            return "machine";
        case netrc_key::login:
            return "login";
        case netrc_key::password:
            return "password";
        case netrc_key::account:
            return "account";
        case netrc_key::macdef:
            return "macdef";
        case netrc_key::none:
            break;
    }
    return "";
}

class netrc_reader {
public:
    explicit netrc_reader(const std::string& path) : path_(path) {}

    void line(const char* text) {
        ++line_no_;
        std::size_t n = std::strlen(text);
        while (n > 0 && netrc_is_space(text[n - 1])) --n;
        if (n == 0) {
            // An empty line ends a macro body. A macro name still awaited belongs to
            // the macro just skipped: the next word is not it.
            if (macro_mode_) {
                macro_mode_ = false;
                if (pending_ == netrc_key::macdef) pending_ = netrc_key::none;
            }
            return;
        }
        if (macro_mode_) return;
        std::size_t i = 0;
        for (;;) {
            while (i < n && netrc_is_space(text[i])) ++i;
            if (i >= n || text[i] == '#') return;
            std::string tok;
            while (i < n && !netrc_is_space(text[i])) {
                const char c = text[i++];
                if (c != '"' && c != '\'') {
                    tok += c;
                    continue;
                }
                // A quoted stretch runs to the same quote character or the end of the
                // line; blanks in it are part of the token, the quotes are not.
                while (i < n && text[i] != c) tok += text[i++];
                if (i < n) ++i;
            }
            token(tok);
        }
    }

    /// A word that is not netrc was met, or the text ended where a value was due.
    bool unparsable() const {
        return unparsable_ || (pending_ != netrc_key::none && pending_ != netrc_key::macdef);
    }

    std::vector<netrc_entry> finish() {
        if (have_current_ && current_has_login_) entries_.push_back(std::move(current_));
        return std::move(entries_);
    }

private:
    void token(const std::string& tok) {
        if (pending_ != netrc_key::none) {
            const netrc_key k = std::exchange(pending_, netrc_key::none);
            if (k == netrc_key::machine) {
                end_entry();
                current_.machine = tok;
                return;
            }
            if (!have_current_) {
                std::fprintf(stderr, "%s:%d: warning: found \"%s\" before any host names\n",
                             path_.c_str(), line_no_, netrc_key_name(k));
                unparsable_ = true;
                return;
            }
            if (k == netrc_key::login) {
                current_.login = tok;
                current_has_login_ = true;
            } else if (k == netrc_key::password) {
                current_.password = tok;
            }
            // account is read and ignored. A macro's name is taken like any value; the
            // body lines that follow stay skipped up to the next empty line, so that the
            // words of a macro (such as "user") are never read as entries.
            return;
        }
        if (tok == "default") {
            end_entry();
        } else if (tok == "machine") {
            pending_ = netrc_key::machine;
        } else if (tok == "login" || tok == "user") {
            pending_ = netrc_key::login;
        } else if (tok == "password" || tok == "passwd") {
            pending_ = netrc_key::password;
        } else if (tok == "account") {
            pending_ = netrc_key::account;
        } else if (tok == "macdef") {
            macro_mode_ = true;
            pending_ = netrc_key::macdef;
        } else {
            std::fprintf(stderr, "%s:%d: warning: unknown token \"%s\"\n", path_.c_str(),
                         line_no_, tok.c_str());
            unparsable_ = true;
        }
    }

    // Keeps the current entry when it names a login and starts a new, empty one.
    void end_entry() {
        if (have_current_ && current_has_login_) entries_.push_back(std::move(current_));
        current_ = netrc_entry{};
        current_has_login_ = false;
        have_current_ = true;
    }

    std::string path_;
    int line_no_ = 0;
    bool have_current_ = false;
    netrc_entry current_;
    bool current_has_login_ = false;
    std::vector<netrc_entry> entries_;
    netrc_key pending_ = netrc_key::none;
    bool macro_mode_ = false;
    bool unparsable_ = false;
};

}  // namespace

int netrc_read_stream(std::FILE* f, const std::string& path, std::vector<netrc_entry>& out) {
    netrc_reader reader(path);
    std::array<char, NETRC_LINE_MAX> buf;
    // fgets always terminates the buffer; a NUL byte inside a line ends its text.
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
        reader.line(buf.data());
    }
    out = reader.finish();
    // A directory opens but does not read.
    if (std::ferror(f)) return NETRC_UNREADABLE;
    // Stray words beside usable entries are only warned about: the entries still serve.
    return out.empty() && reader.unparsable() ? NETRC_UNPARSABLE : NETRC_OK;
}

std::vector<netrc_entry> netrc_parse_stream(std::FILE* f, const std::string& path) {
    std::vector<netrc_entry> entries;
    (void)netrc_read_stream(f, path, entries);
    return entries;
}

int netrc_read(const std::string& path, std::vector<netrc_entry>& out) {
    out.clear();
    unique_file f{std::fopen(path.c_str(), "r")};
    if (!f) return NETRC_UNREADABLE;
    return netrc_read_stream(f.get(), path, out);
}

std::vector<netrc_entry> netrc_parse(const std::string& path) {
    unique_file f{std::fopen(path.c_str(), "r")};
    if (!f) return {};
    return netrc_parse_stream(f.get(), path);
}

const netrc_entry* netrc_find(const std::vector<netrc_entry>& entries, const std::string& host) {
    for (const netrc_entry& e : entries) {
        if (!e.machine || *e.machine == host) return &e;
    }
    return nullptr;
}
