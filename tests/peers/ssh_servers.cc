/*
 * Runs real SFTP servers (OpenSSH, rclone and proftpd) for client tests. ssh_server_get maps a
 * kind to a start function, which gathers binaries, keys and users, writes them into temporary
 * directories, starts the process and waits for its port. The result, or the reason for a failure,
 * is kept for the rest of the process. The starters share one set of client keys from
 * ssh_test_keys and, across processes, the unpacked packages below PEER_DEBS. A test then calls
 * make_area for a directory of its own and known_hosts_line to trust the host key.
 */
#include "peers/ssh_servers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

// Protects both encrypted client keys, the PEM one and the OpenSSH one.
const char* const SSH_TEST_PASSPHRASE = "pv-key-phrase";

namespace {

// This user and KBDINT_USER become real system accounts. The rclone and proftpd users exist only
// in the arguments or password file of their server.
const char* const SSH_TEST_USER = "parvolenssh";
const char* const RCLONE_USER = "pvsftp";
const char* const RCLONE_PASSWORD = "pv-secret-2";
const char* const PROFTPD_USER = "pvproftpd";
const char* const PROFTPD_PASSWORD = "pv-secret-3";
const char* const KBDINT_USER = "parvolenkbd";
const char* const KBDINT_PASSWORD = "pv-secret-4";
const char* const PEER_DEBS = "/var/cache/parvolen-peers";

// sshd and its libraries are unpacked once into a cache directory of their own; a
// concurrent test process may race, hence the rename.
std::string openssh_binaries(std::string* why) {
    std::string cache = std::string(PEER_DEBS) + "/openssh-root";
    // The presence of sshd proves a complete tree, because the directory appears under this name
    // in a single rename after everything is unpacked.
    if (::access((cache + "/usr/sbin/sshd").c_str(), X_OK) == 0) return cache;
    std::error_code ec;
    // The process id keeps rival processes apart, and a name beside the cache stays on the same
    // file system, which rename needs.
    std::string tmp = cache + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp, ec);
    // With ec given, a missing package directory yields an empty loop instead of an exception, and
    // the check for sshd after it reports the problem.
    for (auto& e : fs::directory_iterator(PEER_DEBS, ec)) {
        std::string p = e.path().filename().string();
        // rfind with position 0 tests for a prefix. The suffix test also matters: the cache
        // directory "openssh-root" starts with "openssh-" as well and must not be taken for a
        // package.
        if (p.rfind("openssh-", 0) != 0 || p.size() < 4 || p.substr(p.size() - 4) != ".deb")
            continue;
        // dpkg-deb -x only extracts, so nothing is installed on the system, and the packages merge
        // into one tree.
        run_result r = run_program({"dpkg-deb", "-x", e.path().string(), tmp});
        if (r.status != 0) {
            *why = "dpkg-deb failed: " + r.err;
            return "";
        }
    }
    if (::access((tmp + "/usr/sbin/sshd").c_str(), X_OK) != 0) {
        *why = "no openssh-server package in " + std::string(PEER_DEBS);
        fs::remove_all(tmp, ec);
        return "";
    }
    // Rename fails when another process has already put its filled tree in place. That tree is
    // then used and this one is dropped, so the return value is the same in both cases.
    if (::rename(tmp.c_str(), cache.c_str()) != 0) fs::remove_all(tmp, ec);
    return cache;
}

// The system user sshd runs as and logs in: a non-root sshd can log in no one else.
bool ensure_user(uid_t* uid, gid_t* gid, std::string* why) {
    if (::geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    run_result r;
    // useradd can fail while another process holds the lock on the account files, so it is tried
    // up to 40 times with 50 ms pauses, about 2 seconds. The loop also ends when a rival process
    // has created the user.
    for (int attempt = 0; attempt < 40 && !::getpwnam(SSH_TEST_USER); ++attempt) {
        r = run_program({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", SSH_TEST_USER});
        if (r.status != 0) ::usleep(50000);
    }
    // The lookup decides, not the status of useradd, so a user made by someone else counts as
    // success.
    struct passwd* pw = ::getpwnam(SSH_TEST_USER);
    if (!pw) {
        *why = "useradd failed: " + r.err;
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

// Writes the private key to path and the public one to path.pub. An empty phrase leaves the key
// unencrypted. path must not exist yet, since ssh-keygen would ask before overwriting it.
bool make_key(const std::string& path, const std::string& type, const std::string& phrase,
              const std::vector<std::string>& extra, std::string* why) {
    // The comment "parvolen-test" holds no space, and make_host_key relies on that when it cuts
    // the comment off.
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", phrase, "-f", path,
                                     "-C", "parvolen-test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_result r = run_program(argv);
    if (r.status != 0) {
        *why = "ssh-keygen failed: " + r.err;
        return false;
    }
    return true;
}

// Text without a newline comes back whole, since substr accepts npos as a length.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A host key pair in dir: the .pub text without its comment.
bool make_host_key(ssh_server& s, const std::string& dir, std::string* why,
                   const std::string& type = "ed25519") {
    std::string key = dir + "/host_" + type;
    if (!make_key(key, type, "", {}, why)) return false;
    s.host_key_file = key + ".pub";
    std::string pub = first_line(read_file(s.host_key_file));
    // Cuts at the last space: "ssh-ed25519 KEY parvolen-test" becomes "ssh-ed25519 KEY", the form
    // known_hosts_line needs.
    s.host_key = pub.substr(0, pub.rfind(' '));
    return true;
}

// restricted: internal-sftp refuses posix-rename, SETSTAT and FSETSTAT. rsa: the server's
// only host key is RSA (signed with rsa-sha2 by OpenSSH 9).
std::unique_ptr<ssh_server> start_openssh(std::string* why, bool restricted, bool rsa = false) {
    std::string bin = openssh_binaries(why);
    if (bin.empty()) return nullptr;
    const ssh_client_keys* keys = ssh_test_keys(why);
    if (!keys) return nullptr;
    auto s = std::make_unique<ssh_server>();
    s->name = restricted ? "openssh-restricted" : rsa ? "openssh-rsa" : "openssh";
    // Must come before the chown calls and the setpriv arguments below, which use the ids it fills
    // in.
    if (!ensure_user(&s->uid, &s->gid, why)) return nullptr;
    s->served = std::make_unique<temp_dir>("sshroot");
    s->root = s->served->path();
    ::chmod(s->root.c_str(), 0755);
    ::chown(s->root.c_str(), s->uid, s->gid);
    s->config_dir = std::make_unique<temp_dir>("sshd");
    const std::string dir = s->config_dir->path();
    ::chmod(dir.c_str(), 0755);
    const std::string host_type = rsa ? "rsa" : "ed25519";
    // The private key is made by root and readable by its owner alone, so it is handed to the
    // server's user, or the unprivileged sshd could not load it.
    if (!make_host_key(*s, dir, why, host_type)) return nullptr;
    ::chown((dir + "/host_" + host_type).c_str(), s->uid, s->gid);
    // Each public key file is one line with its newline, so joining them gives a valid file with
    // one key per line.
    write_file(dir + "/authorized_keys", read_file(keys->plain + ".pub") +
                                             read_file(keys->encrypted + ".pub") +
                                             read_file(keys->encrypted_openssh + ".pub"));
    ::chmod((dir + "/authorized_keys").c_str(), 0644);
    s->port = pick_free_port();
    // -d only sets the starting directory. There is no chroot, so clients see the real paths of
    // the machine and make_area has to put root in front.
    std::string sftp = "internal-sftp -d " + s->root;
    // The umask 027 turns a requested mode 0666 into 0640, so uploaded files get other permissions
    // than on the plain server.
    if (restricted) sftp += " -u 027 -P posix-rename,setstat,fsetstat";
    const std::string conf = dir + "/sshd_config";
    // Both password methods are off, which leaves the three keys as the way in. MaxStartups starts
    // to drop unauthenticated connections at 100 and refuses them all at 200, so tests that open
    // many at once are not turned away.
    write_file(conf, "ListenAddress 127.0.0.1:" + std::to_string(s->port) +
                         "\nListenAddress [::1]:" + std::to_string(s->port) + "\nHostKey " + dir +
                         "/host_" + host_type + "\nPidFile " + dir + "/sshd.pid\nAuthorizedKeysFile " + dir +
                         "/authorized_keys\nStrictModes no\nUsePAM yes\n"
                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                         "Subsystem sftp " + sftp + "\nMaxStartups 100:30:200\nLogLevel VERBOSE\n");
    s->log = dir + "/log";
    write_file(s->log, "");
    ::chown(s->log.c_str(), s->uid, s->gid);
    // As the user it serves, started by its absolute path (sshd re-executes itself).
    s->process = child_process({"setpriv", "--reuid=" + std::to_string(s->uid),
                                "--regid=" + std::to_string(s->gid), "--clear-groups",
                                bin + "/usr/sbin/sshd", "-D", "-e", "-f", conf},
                               s->log);
    // The log lies in config_dir, which goes away with s on return, so its text is copied into why
    // here.
    if (!wait_for_port(s->port)) {
        *why = "sshd did not start: " + read_file(s->log);
        return nullptr;
    }
    // A missing IPv6 listener is not a failure. It is only recorded, after a shorter wait, so that
    // tests can check for it.
    s->ipv6 = wait_for_port6(s->port, 2.0);
    s->user = SSH_TEST_USER;
    return s;
}

// Needs neither root nor a system account: rclone runs as the current user and checks the login
// itself.
std::unique_ptr<ssh_server> start_rclone(std::string* why) {
    std::string rclone = find_program("rclone");
    if (rclone.empty()) {
        *why = "rclone is not installed";
        return nullptr;
    }
    const ssh_client_keys* keys = ssh_test_keys(why);
    if (!keys) return nullptr;
    auto s = std::make_unique<ssh_server>();
    s->name = "rclone";
    s->served = std::make_unique<temp_dir>("rcloneroot");
    s->root = s->served->path();
    // rclone shows the served directory as "/", so remote names must not contain the local path.
    s->absolute_root = false;
    s->config_dir = std::make_unique<temp_dir>("rclone");
    const std::string dir = s->config_dir->path();
    if (!make_host_key(*s, dir, why)) return nullptr;
    // Only the unencrypted key is admitted here, unlike on the OpenSSH server, which takes all
    // three.
    write_file(dir + "/authorized_keys", read_file(keys->plain + ".pub"));
    s->port = pick_free_port();
    s->log = dir + "/log";
    // RCLONE_CONFIG points at /dev/null so that the settings of whoever runs the tests have no
    // influence. --key fixes the host key to the one recorded in s->host_key.
    s->process = child_process({rclone, "serve", "sftp", s->root, "--addr",
                                "127.0.0.1:" + std::to_string(s->port), "--user", RCLONE_USER,
                                "--pass", RCLONE_PASSWORD, "--authorized-keys",
                                dir + "/authorized_keys", "--key", dir + "/host_ed25519", "-v",
                                // The tests make each site's directory behind its back.
                                "--dir-cache-time", "0s"},
                               s->log, {"RCLONE_CONFIG=/dev/null"});
    if (!wait_for_port(s->port, 20.0)) {
        *why = "rclone did not start: " + read_file(s->log);
        return nullptr;
    }
    s->user = RCLONE_USER;
    s->password = RCLONE_PASSWORD;
    return s;
}

// proftpd with mod_sftp (in proftpd-mod-crypto) and the libraries it needs, unpacked once
// like sshd. The FTP peer unpacks proftpd without the module into a directory of its own:
// sharing one would leave whichever test ran second with the other's set of files.
std::string proftpd_binaries(std::string* why) {
    std::string cache = std::string(PEER_DEBS) + "/proftpd-sftp-root";
    // Tests the module rather than the daemon, since a tree without mod_sftp would be of no use
    // here. It is loaded and not executed, so read permission is enough.
    if (::access((cache + "/usr/lib/proftpd/mod_sftp.so").c_str(), R_OK) == 0) return cache;
    std::error_code ec;
    std::string tmp = cache + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp, ec);
    for (auto& e : fs::directory_iterator(PEER_DEBS, ec)) {
        std::string p = e.path().filename().string();
        // The list takes in the server, its modules and the shared libraries they load. The cache
        // directory "proftpd-sftp-root" matches the first prefix too and is left out by the ".deb"
        // test below.
        const bool wanted = p.rfind("proftpd-", 0) == 0 || p.rfind("libhiredis", 0) == 0 ||
                            p.rfind("libmemcached", 0) == 0 || p.rfind("libhashkit", 0) == 0 ||
                            p.rfind("libpcre2-posix", 0) == 0;
        if (!wanted || p.size() < 4 || p.substr(p.size() - 4) != ".deb") continue;
        run_result r = run_program({"dpkg-deb", "-x", e.path().string(), tmp});
        if (r.status != 0) {
            *why = "dpkg-deb failed: " + r.err;
            return "";
        }
    }
    if (::access((tmp + "/usr/lib/proftpd/mod_sftp.so").c_str(), R_OK) != 0) {
        *why = "no proftpd-core and proftpd-mod-crypto packages in " + std::string(PEER_DEBS);
        fs::remove_all(tmp, ec);
        return "";
    }
    // Fails when another process was faster, and its tree then serves both.
    if (::rename(tmp.c_str(), cache.c_str()) != 0) fs::remove_all(tmp, ec);
    return cache;
}

// proftpd serving its virtual user (mapped to the test user) chrooted in the served
// directory, by password or key. Its authorized keys must be in RFC 4716 form.
// The keyboard-interactive variant logs a system user in through PAM, by that method only.
bool ensure_password_user(uid_t* uid, gid_t* gid, std::string* why) {
    // There is no check for root here, because start_proftpd calls ensure_user first and that one
    // makes it.
    run_result r;
    for (int attempt = 0; attempt < 40 && !::getpwnam(KBDINT_USER); ++attempt) {
        r = run_program({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", KBDINT_USER});
        if (r.status != 0) ::usleep(50000);
    }
    // Runs even when the account already existed, so its password is known to be the one the tests
    // use. The retries cover a locked password file, as with useradd.
    for (int attempt = 0; attempt < 40; ++attempt) {
        r = run_program({"chpasswd"}, {}, std::string(KBDINT_USER) + ":" + KBDINT_PASSWORD + "\n");
        if (r.status == 0) break;
        ::usleep(50000);
    }
    struct passwd* pw = ::getpwnam(KBDINT_USER);
    // r holds the last chpasswd result, since the second loop runs at least once.
    if (r.status != 0 || !pw) {
        *why = "could not make the PAM user: " + r.err;
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

std::unique_ptr<ssh_server> start_proftpd(std::string* why, bool kbdint) {
    std::string bin = proftpd_binaries(why);
    if (bin.empty()) return nullptr;
    const ssh_client_keys* keys = ssh_test_keys(why);
    if (!keys) return nullptr;
    auto s = std::make_unique<ssh_server>();
    s->name = kbdint ? "proftpd-kbdint" : "proftpd";
    if (!ensure_user(&s->uid, &s->gid, why)) return nullptr;
    // Overwrites the ids of the test user with those of the PAM user, so the served tree belongs
    // to the account that will log in.
    if (kbdint && !ensure_password_user(&s->uid, &s->gid, why)) return nullptr;
    s->served = std::make_unique<temp_dir>("proftpdroot");
    s->root = s->served->path();
    // Both variants chroot into the served directory, so remote names start at "/".
    s->absolute_root = false;
    ::chmod(s->root.c_str(), 0755);
    ::chown(s->root.c_str(), s->uid, s->gid);
    s->config_dir = std::make_unique<temp_dir>("proftpd");
    const std::string dir = s->config_dir->path();
    ::chmod(dir.c_str(), 0755);
    if (!make_host_key(*s, dir, why)) return nullptr;
    // A second host key for the server to offer. s->host_key still holds the Ed25519 one, so
    // known_hosts_line speaks for that key alone.
    if (!make_key(dir + "/host_rsa", "rsa", "", {"-b", "2048", "-m", "PEM"}, why)) return nullptr;
    std::string authorized;
    // ssh-keygen -e converts a public key to RFC 4716 form, and the blocks are simply joined. The
    // third client key, encrypted_openssh, is not admitted by this server.
    for (const std::string& key : {keys->plain, keys->encrypted}) {
        run_result r = run_program({"ssh-keygen", "-e", "-f", key + ".pub"});
        if (r.status != 0) {
            *why = "ssh-keygen -e failed: " + r.err;
            return nullptr;
        }
        authorized += r.out;
    }
    write_file(dir + "/authorized_keys", authorized);
    // -6 makes a SHA-512 crypt hash, so the file holds no plain password. The output ends in a
    // newline, which first_line removes before the hash goes into the middle of a line.
    run_result hash = run_program({"openssl", "passwd", "-6", "-salt", "parvolen", PROFTPD_PASSWORD});
    if (hash.status != 0) {
        *why = "openssl passwd failed: " + hash.err;
        return nullptr;
    }
    // The fields are name, hash, uid, gid, comment, home and shell, and the "::" is the empty
    // comment. Home is the served directory, which is what "DefaultRoot ~" refers to below.
    write_file(dir + "/passwd", std::string(PROFTPD_USER) + ":" + first_line(hash.out) + ":" +
                                    std::to_string(s->uid) + ":" + std::to_string(s->gid) +
                                    "::" + s->root + ":/bin/sh\n");
    ::chmod((dir + "/passwd").c_str(), 0600);
    s->port = pick_free_port();
    s->log = dir + "/sftp.log";
    // LoadModule has to precede the SFTP directives, which are unknown without the module. The PAM
    // variant names the served directory in DefaultRoot, because that account's home is
    // /nonexistent and "~" would lead nowhere. Password and key logins use the generated passwd
    // file instead of the system accounts.
    write_file(dir + "/proftpd.conf",
               "ServerName \"parvolen test\"\nServerType standalone\nPort " +
                   std::to_string(s->port) +
                   "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
                   "User nobody\nGroup nogroup\nPidFile " + dir + "/proftpd.pid\nScoreboardFile " +
                   dir + "/scoreboard\nDelayTable none\nWtmpLog off\nTransferLog none\n"
                   "ModulePath " + bin + "/usr/lib/proftpd\nLoadModule mod_sftp.c\n"
                   "SFTPEngine on\nSFTPHostKey " + dir + "/host_rsa\nSFTPHostKey " + dir +
                   "/host_ed25519\n" +
                   (kbdint ? "LoadModule mod_sftp_pam.c\nSFTPAuthMethods keyboard-interactive\n"
                             "SFTPPAMServiceName other\nAuthOrder mod_auth_unix.c\nDefaultRoot " +
                                 s->root + "\n"
                           : "SFTPAuthMethods publickey password\nSFTPAuthorizedUserKeys file:" +
                                 dir + "/authorized_keys\nAuthUserFile " + dir +
                                 "/passwd\nAuthOrder mod_auth_file.c\nDefaultRoot ~\n") +
                   "RequireValidShell off\n"
                   "Umask 022\nAllowOverwrite on\nSFTPLog " + s->log + "\n");
    // The unpacked libraries are not on the loader's normal path, hence LD_LIBRARY_PATH. -n keeps
    // proftpd in the foreground. Its console output goes to dir/log, apart from the SFTPLog file,
    // and holds the reason when a start fails.
    s->process = child_process({bin + "/usr/sbin/proftpd", "-n", "-c", dir + "/proftpd.conf"},
                               dir + "/log", {"LD_LIBRARY_PATH=" + bin + "/usr/lib/x86_64-linux-gnu"});
    if (!wait_for_port(s->port)) {
        *why = "proftpd did not start: " + read_file(dir + "/log");
        return nullptr;
    }
    s->user = kbdint ? KBDINT_USER : PROFTPD_USER;
    s->password = kbdint ? KBDINT_PASSWORD : PROFTPD_PASSWORD;
    return s;
}

// Shared by all servers in the process, so two areas never get the same number, even when their
// tags are equal.
std::atomic<int> area_counter{0};

}  // namespace

// Makes the three client keys on the first call and returns the same set afterwards. The static
// directory keeps the files until the process ends, so the returned paths stay valid.
const ssh_client_keys* ssh_test_keys(std::string* why) {
    static std::unique_ptr<temp_dir> dir;
    static std::unique_ptr<ssh_client_keys> keys;
    static std::string failure;
    if (keys) return keys.get();
    // An empty string means no failure so far. That works because make_key puts "ssh-keygen
    // failed: " in front of its message, so a stored reason is not empty.
    if (!failure.empty()) {
        *why = failure;
        return nullptr;
    }
    dir = std::make_unique<temp_dir>("sshkeys");
    ::chmod(dir->path().c_str(), 0755);
    auto k = std::make_unique<ssh_client_keys>();
    k->plain = *dir / "id_ed25519";
    k->encrypted = *dir / "id_rsa_pem";
    k->encrypted_openssh = *dir / "id_ed25519_phrase";
    // The checks stop at the first key that fails, so why describes that one. "-m PEM" gives the
    // RSA key the older PEM format, while the Ed25519 key is encrypted in OpenSSH's own.
    if (!make_key(k->plain, "ed25519", "", {}, why) ||
        !make_key(k->encrypted, "rsa", SSH_TEST_PASSPHRASE, {"-b", "2048", "-m", "PEM"}, why) ||
        !make_key(k->encrypted_openssh, "ed25519", SSH_TEST_PASSPHRASE, {}, why)) {
        failure = *why;
        return nullptr;
    }
    // Published only once all three keys exist, so no caller sees a partial set.
    keys = std::move(k);
    return keys.get();
}

std::string ssh_server::make_area(const std::string& tag, std::string* local) {
    // The first area with the tag "put" is "put-1". With root /tmp/x its local path is
    // /tmp/x/put-1, and the remote name is "/tmp/x/put-1/" if absolute_root is set and "/put-1/"
    // if not.
    std::string dir_name = tag + "-" + std::to_string(++area_counter);
    *local = root + "/" + dir_name;
    fs::create_directories(*local);
    ::chown(local->c_str(), uid, gid);
    return (absolute_root ? root : std::string()) + "/" + dir_name + "/";
}

std::string ssh_server::known_hosts_line(const std::string& host) const {
    return "[" + host + "]:" + std::to_string(port) + " " + host_key + "\n";
}

std::string ssh_fingerprint(const std::string& pub_file) {
    run_result r = run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", pub_file});
    // ssh-keygen prints the key size, the hash, the comment and the type separated by spaces. The
    // part from "SHA256:" to the next space is returned, or an empty string when the command gave
    // no hash.
    std::size_t at = r.out.find("SHA256:");
    if (at == std::string::npos) return "";
    return r.out.substr(at, r.out.find(' ', at) - at);
}

ssh_server* ssh_server_get(const std::string& kind, std::string* why) {
    // Owns the running servers until the process ends, so the plain pointers handed out stay valid
    // that long and tests must not delete them.
    static std::map<std::string, std::unique_ptr<ssh_server>> servers;
    static std::map<std::string, std::string> failures;
    if (auto it = servers.find(kind); it != servers.end()) return it->second.get();
    if (auto it = failures.find(kind); it != failures.end()) {
        *why = it->second;
        return nullptr;
    }
    std::unique_ptr<ssh_server> s;
    if (kind == "openssh" || kind == "openssh-restricted" || kind == "openssh-rsa")
        s = start_openssh(why, kind == "openssh-restricted", kind == "openssh-rsa");
    else if (kind == "rclone")
        s = start_rclone(why);
    else if (kind == "proftpd" || kind == "proftpd-kbdint")
        s = start_proftpd(why, kind == "proftpd-kbdint");
    else
        *why = "unknown server " + kind;
    if (!s) {
        // Remembered so that later tests of this kind skip at once instead of going through the
        // same failing start. An unknown kind ends up here too.
        failures[kind] = *why;
        return nullptr;
    }
    return (servers[kind] = std::move(s)).get();
}
