#include "config/site_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/startup_paths.h"
#include "net/debug_trace.h"
#include "net/unique_fd.h"
#include "sites/site.h"

namespace {

// One password of a site (the server's or the proxy's) and the places it may come from.
struct password_sources {
    std::optional<std::string>& password;
    int given_in_rc;
    const std::optional<std::string>& env;
    const std::optional<std::string>& file;
    const char* whose;  // for the trace
    int code_offset;    // 0 for the server's codes, 1 for the proxy's
};

int take_password(site& s, const password_sources& p) {
    const int sources = p.given_in_rc + (p.env ? 1 : 0) + (p.file ? 1 : 0);
    // Two sources would leave the user guessing which one was sent: refused, not ranked.
    if (sources > 1) return site_password_sources + p.code_offset;
    if (p.env) {
        debug_trace(DBG_RCFILE, "Taking the %s password from environment variable %s.\n", p.whose,
                    p.env->c_str());
        std::string value;
        if (secret_from_env(*p.env, value) != SECRET_OK)
            return site_password_env_unset + p.code_offset;
        p.password = std::move(value);
    } else if (p.file) {
        std::string path;
        if (!secret_file_path(*p.file, path)) {
            s.check_errno = 0;
            return site_password_file_unreadable + p.code_offset;
        }
        debug_trace(DBG_RCFILE, "Taking the %s password from file %s.\n", p.whose, path.c_str());
        std::string value;
        int error = 0;
        switch (secret_from_file(path, value, error)) {
            case SECRET_OK:
                p.password = std::move(value);
                break;
            case SECRET_EXPOSED:
                return site_password_file_exposed + p.code_offset;
            case SECRET_EMPTY:
                return site_password_file_empty + p.code_offset;
            default:
                s.check_errno = error;
                return site_password_file_unreadable + p.code_offset;
        }
    }
    return 0;
}

}  // namespace

int secret_from_env(const std::string& name, std::string& out) {
    const char* value = std::getenv(name.c_str());
    // An empty variable is as good as none: a CI job whose secret is missing gets an empty
    // string, and logging in with it would only fail later and less clearly.
    if (value == nullptr || *value == '\0') return SECRET_UNSET;
    out = value;
    return SECRET_OK;
}

int secret_from_file(const std::string& path, std::string& out, int& error) {
    error = 0;
    unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) {
        error = errno;
        return SECRET_UNREADABLE;
    }
    // The mode of what was opened, so that the file checked is the file read; a link to a
    // private file is fine.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return SECRET_UNREADABLE;
    }
    if ((st.st_mode & 077) != 0) return SECRET_EXPOSED;
    unique_file f{::fdopen(fd.get(), "r")};
    if (!f) {
        error = errno;
        return SECRET_UNREADABLE;
    }
    (void)fd.release();  // the stream owns the descriptor now
    char* line = nullptr;
    std::size_t room = 0;
    errno = 0;
    const long n = ::getline(&line, &room, f.get());
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    std::free(line);
    if (n < 0 && std::ferror(f.get())) {
        error = errno != 0 ? errno : EIO;
        return SECRET_UNREADABLE;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return SECRET_EMPTY;
    out = std::move(text);
    return SECRET_OK;
}

bool secret_file_path(const std::string& given, std::string& path) {
    if (given.compare(0, 2, "~/") != 0) {
        path = given;
        return true;
    }
    if (!home_dir) return false;
    path = *home_dir + given.substr(1);
    return true;
}

bool site_secret_code(int code, bool& proxy) {
    if (code < site_password_sources || code > site_proxy_password_file_empty) return false;
    proxy = (code - site_password_sources) % 2 == 1;
    return true;
}

int site_check_secrets(site& s) {
    s.check_errno = 0;
    const password_sources server = {s.password,      s.password_in_rc, s.password_env,
                                     s.password_file, "server",         0};
    if (int code = take_password(s, server); code != 0) return code;
    const password_sources proxy = {s.proxy_password,
                                    s.proxy_password_in_rc,
                                    s.proxy_password_env,
                                    s.proxy_password_file,
                                    "proxy",
                                    1};
    return take_password(s, proxy);
}
