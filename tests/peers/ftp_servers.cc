#include "peers/ftp_servers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "peers/tls_peers.h"

namespace fs = std::filesystem;

namespace {

const char* const FTP_TEST_USER = "parvolenftp";
const char* const FTP_TEST_PASSWORD = "pv-secret-1";
// SHA-512 crypt of FTP_TEST_PASSWORD for pure-ftpd's user database: its default hash
// costs seconds per login on a busy machine.
const char* const FTP_TEST_HASH =
    "$6$parvolen$ZR1n5/wAxYNiio2FQGj48vMeiuswbz2P9UcmsBj0dA/U/WEfB4ANBCSJl1mG9DbU5aVK399v4tHX"
    "HrkDMc5gL.";
const char* const PEER_DEBS = "/var/cache/parvolen-peers";

// The system user both servers act as. vsftpd enters the user's home directory before
// local_root, so it must exist; pam_shells wants a listed shell.
bool ensure_user(uid_t* uid, gid_t* gid, std::string* why) {
    if (::geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    // Test processes run side by side and may find /etc/passwd or /etc/shadow locked by
    // another one doing the same: try again for a while.
    run_result r;
    for (int attempt = 0; attempt < 40 && !::getpwnam(FTP_TEST_USER); ++attempt) {
        r = run_program({"useradd", "-M", "-d", "/", "-s", "/bin/sh", FTP_TEST_USER});
        if (r.status != 0) ::usleep(50000);
    }
    if (!::getpwnam(FTP_TEST_USER)) {
        *why = "useradd failed: " + r.err;
        return false;
    }
    for (int attempt = 0; attempt < 40; ++attempt) {
        r = run_program({"chpasswd"}, {},
                        std::string(FTP_TEST_USER) + ":" + FTP_TEST_PASSWORD + "\n");
        if (r.status == 0) break;
        ::usleep(50000);
    }
    if (r.status != 0) {
        *why = "chpasswd failed: " + r.err;
        return false;
    }
    struct passwd* pw = ::getpwnam(FTP_TEST_USER);
    if (!pw) {
        *why = "no user";
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
    ::chown(path.c_str(), uid, gid);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    for (auto& e : fs::recursive_directory_iterator(path, ec)) ::lchown(e.path().c_str(), uid, gid);
}

bool prepare_served(ftp_server& s) {
    s.served = std::make_unique<temp_dir>("ftproot");
    s.root = s.served->path();
    ::chmod(s.root.c_str(), 0755);
    ::chown(s.root.c_str(), s.uid, s.gid);
    return true;
}

// extra: more configuration lines (the TLS instances' settings). recurse: whether "LIST -R"
// recurses (ls_recurse_enable; Debian's default is NO, which ignores -R silently).
std::unique_ptr<ftp_server> start_vsftpd(std::string* why, const std::string& extra = "",
                                         bool recurse = true) {
    std::string vsftpd = find_program("vsftpd");
    if (vsftpd.empty()) {
        *why = "vsftpd is not installed";
        return nullptr;
    }
    auto s = std::make_unique<ftp_server>();
    s->name = "vsftpd";
    if (!ensure_user(&s->uid, &s->gid, why)) return nullptr;
    prepare_served(*s);
    s->config_dir = std::make_unique<temp_dir>("vsftpd");
    ::chmod(s->config_dir->path().c_str(), 0755);
    fs::create_directories(*s->config_dir / "empty");
    s->port = pick_free_port();
    int pasv = pick_free_port();
    // vsftpd listens on one family per instance: a second instance serves the same tree
    // on [::1] at the same port number (its own passive range).
    auto write_conf = [&](const std::string& conf, const std::string& listen, int pasv_min) {
        std::ofstream f(conf);
        f << listen << "\nlisten_port=" << s->port
          << "\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
             "file_open_mode=0644\nchroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root="
          << s->root << "\nls_recurse_enable=" << (recurse ? "YES" : "NO")
          << "\npasv_enable=YES\npasv_min_port=" << pasv_min
          << "\npasv_max_port=" << pasv_min + 80
          << "\nport_enable=YES\nconnect_from_port_20=NO\npam_service_name=vsftpd\n"
             "secure_chroot_dir="
          << *s->config_dir / "empty"
          << "\nxferlog_enable=NO\nseccomp_sandbox=NO\nmax_per_ip=0\nmax_clients=0\n"
             "background=NO\nchmod_enable=YES\nascii_upload_enable=YES\nascii_download_enable=YES\n"
          << extra;
    };
    std::string conf = *s->config_dir / "vsftpd.conf";
    write_conf(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1", pasv);
    s->process = child_process({vsftpd, conf}, *s->config_dir / "log");
    if (!wait_for_port(s->port)) {
        *why = "vsftpd did not start: " + read_file(*s->config_dir / "log");
        return nullptr;
    }
    std::string conf6 = *s->config_dir / "vsftpd6.conf";
    write_conf(conf6, "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1", pick_free_port());
    s->process6 = child_process({vsftpd, conf6}, *s->config_dir / "log6");
    s->ipv6 = wait_for_port6(s->port);
    s->user = FTP_TEST_USER;
    s->password = FTP_TEST_PASSWORD;
    return s;
}

// pure-ftpd conflicts with vsftpd as a package, so its .debs are unpacked into a cache
// directory of their own (once; a concurrent test process may race, hence the rename).
std::string pureftpd_binaries(std::string* why) {
    std::string cache = "/var/cache/parvolen-peers/pure-ftpd-root";
    if (::access((cache + "/usr/sbin/pure-ftpd").c_str(), X_OK) == 0) return cache;
    std::error_code ec;
    std::string tmp = cache + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp, ec);
    for (auto& e : fs::directory_iterator(PEER_DEBS, ec)) {
        std::string p = e.path().string();
        if (p.find("pure-ftpd") == std::string::npos || p.size() < 4 ||
            p.substr(p.size() - 4) != ".deb")
            continue;
        run_result r = run_program({"dpkg-deb", "-x", p, tmp});
        if (r.status != 0) {
            *why = "dpkg-deb failed: " + r.err;
            return "";
        }
    }
    if (::access((tmp + "/usr/sbin/pure-ftpd").c_str(), X_OK) != 0) {
        *why = "no pure-ftpd package in " + std::string(PEER_DEBS);
        fs::remove_all(tmp, ec);
        return "";
    }
    if (::rename(tmp.c_str(), cache.c_str()) != 0) fs::remove_all(tmp, ec);
    return cache;
}

std::unique_ptr<ftp_server> start_pureftpd(std::string* why,
                                           const std::vector<std::string>& extra = {}) {
    std::string bin = pureftpd_binaries(why);
    if (bin.empty()) return nullptr;
    auto s = std::make_unique<ftp_server>();
    s->name = "pure-ftpd";
    if (!ensure_user(&s->uid, &s->gid, why)) return nullptr;
    prepare_served(*s);
    s->config_dir = std::make_unique<temp_dir>("pureftpd");
    std::string passwd = *s->config_dir / "pureftpd.passwd";
    std::string pdb = *s->config_dir / "pureftpd.pdb";
    // A virtual user mapped to the test user's uid, chrooted at the served root ("/./").
    write_file(passwd, std::string("pvuser:") + FTP_TEST_HASH + ":" + std::to_string(s->uid) + ":" +
                           std::to_string(s->gid) + "::" + s->root + "/./::::::::::::\n");
    run_result r = run_program({bin + "/usr/bin/pure-pw", "mkdb", pdb, "-f", passwd});
    if (r.status != 0) {
        *why = "pure-pw mkdb failed: " + r.err;
        return nullptr;
    }
    s->port = pick_free_port();
    int pasv = pick_free_port();
    std::vector<std::string> argv = {bin + "/usr/sbin/pure-ftpd",
                                     "-S",
                                     "127.0.0.1," + std::to_string(s->port),
                                     "-l",
                                     "puredb:" + pdb,
                                     "-E",
                                     "-H",
                                     "-A",
                                     "-p",
                                     std::to_string(pasv) + ":" + std::to_string(pasv + 80),
                                     "-L",
                                     "200000:64",
                                     "-u",
                                     "1",
                                     "-c",
                                     "50",
                                     "-C",
                                     "50"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s->process = child_process(argv, *s->config_dir / "log");
    if (!wait_for_port(s->port)) {
        *why = "pure-ftpd did not start: " + read_file(*s->config_dir / "log");
        return nullptr;
    }
    s->user = "pvuser";
    s->password = FTP_TEST_PASSWORD;
    return s;
}

// proftpd as Debian ships it refuses to overwrite a file (AllowOverwrite off): a changed
// file can only be sent after its old copy was deleted. Its package and the libraries it
// needs beyond the installed ones are unpacked into a cache directory of their own.
std::string proftpd_binaries(std::string* why) {
    std::string cache = std::string(PEER_DEBS) + "/proftpd-ftp-root";
    if (::access((cache + "/usr/sbin/proftpd").c_str(), X_OK) == 0) return cache;
    std::error_code ec;
    std::string tmp = cache + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp, ec);
    for (const char* deb : {"proftpd-core_", "libhiredis0.14_", "libmemcached11_",
                            "libmemcachedutil2_", "libhashkit2_", "libpcre2-posix3_"}) {
        for (auto& e : fs::directory_iterator(PEER_DEBS, ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(deb, 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".deb")
                continue;
            run_result r = run_program({"dpkg-deb", "-x", e.path().string(), tmp});
            if (r.status != 0) {
                *why = "dpkg-deb failed: " + r.err;
                fs::remove_all(tmp, ec);
                return "";
            }
        }
    }
    if (::access((tmp + "/usr/sbin/proftpd").c_str(), X_OK) != 0) {
        *why = "no proftpd-core package in " + std::string(PEER_DEBS);
        fs::remove_all(tmp, ec);
        return "";
    }
    if (::rename(tmp.c_str(), cache.c_str()) != 0) fs::remove_all(tmp, ec);
    return cache;
}

std::unique_ptr<ftp_server> start_proftpd(std::string* why) {
    std::string bin = proftpd_binaries(why);
    if (bin.empty()) return nullptr;
    auto s = std::make_unique<ftp_server>();
    s->name = "proftpd";
    if (!ensure_user(&s->uid, &s->gid, why)) return nullptr;
    prepare_served(*s);
    s->config_dir = std::make_unique<temp_dir>("proftpd");
    const std::string dir = s->config_dir->path();
    // A user of its own file, mapped to the test user, at home (and chrooted) in the root.
    std::string passwd = dir + "/passwd";
    write_file(passwd, std::string("pvuser:") + FTP_TEST_HASH + ":" + std::to_string(s->uid) +
                           ":" + std::to_string(s->gid) + "::" + s->root + ":/bin/sh\n");
    ::chmod(passwd.c_str(), 0600);
    struct passwd* pw = ::getpwuid(s->uid);
    struct group* gr = ::getgrgid(s->gid);
    s->port = pick_free_port();
    int pasv = pick_free_port();
    std::string conf = dir + "/proftpd.conf";
    write_file(conf, "ServerType standalone\nServerName \"parvolen test\"\n"
                     "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
                     "Port " + std::to_string(s->port) + "\nPassivePorts " +
                         std::to_string(pasv) + " " + std::to_string(pasv + 80) +
                         "\nUser " + std::string(pw ? pw->pw_name : FTP_TEST_USER) +
                         "\nGroup " + std::string(gr ? gr->gr_name : FTP_TEST_USER) +
                         "\nPidFile " + dir +
                         "/pid\nScoreboardFile " + dir +
                         "/scoreboard\nDelayTable none\nWtmpLog off\nUseReverseDNS off\n"
                         "AuthOrder mod_auth_file.c\nAuthUserFile " + passwd +
                         "\nRequireValidShell off\nDefaultRoot ~\nAllowOverwrite off\n"
                         "MaxInstances 60\n<Limit ALL>\n  AllowAll\n</Limit>\n");
    s->process = child_process({"/usr/bin/env", "LD_LIBRARY_PATH=" + bin + "/usr/lib/x86_64-linux-gnu",
                                bin + "/usr/sbin/proftpd", "-n", "-q", "-c", conf},
                               dir + "/log");
    if (!wait_for_port(s->port)) {
        *why = "proftpd did not start: " + read_file(dir + "/log");
        return nullptr;
    }
    s->user = "pvuser";
    s->password = FTP_TEST_PASSWORD;
    return s;
}

// vsftpd with the test authority's server certificate. It demands TLS for the login and
// the data, and a data connection must resume the control connection's session (the
// default, spelt out). The implicit instance speaks TLS from the first byte.
std::unique_ptr<ftp_server> start_vsftpd_tls(std::string* why, bool implicit) {
    if (tls_cert_dir(*why).empty()) return nullptr;
    std::string extra = "ssl_enable=YES\nrsa_cert_file=" + tls_cert_file("server") +
                        "\nrsa_private_key_file=" + tls_cert_file("server", ".key") +
                        "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                        "require_ssl_reuse=YES\nssl_ciphers=HIGH\n";
    if (implicit) extra += "implicit_ssl=YES\n";
    auto s = start_vsftpd(why, extra);
    if (s) s->name = implicit ? "vsftpd-ftps-implicit" : "vsftpd-ftps";
    return s;
}

// pure-ftpd demanding TLS (-Y 2) with the server certificate and key in one file.
std::unique_ptr<ftp_server> start_pureftpd_tls(std::string* why) {
    if (tls_cert_dir(*why).empty()) return nullptr;
    auto s = start_pureftpd(why, {"-Y", "2", "-2", tls_cert_file("server", "-combined.pem")});
    if (s) s->name = "pure-ftpd-ftps";
    return s;
}

std::atomic<int> area_counter{0};

}  // namespace

std::string ftp_server::make_area(const std::string& tag, std::string* local) {
    std::string dir_name = tag + "-" + std::to_string(++area_counter);
    *local = root + "/" + dir_name;
    fs::create_directories(*local);
    ::chown(local->c_str(), uid, gid);
    return "/" + dir_name + "/";
}

void ftp_server_chown(const ftp_server& s, const std::string& path) {
    chown_tree(path, s.uid, s.gid);
}

ftp_server* ftp_server_get(const std::string& kind, std::string* why) {
    // Started once per process and kept until it ends (the child_process stops it).
    static std::map<std::string, std::unique_ptr<ftp_server>> servers;
    static std::map<std::string, std::string> failures;
    if (auto it = servers.find(kind); it != servers.end()) return it->second.get();
    if (auto it = failures.find(kind); it != failures.end()) {
        *why = it->second;
        return nullptr;
    }
    std::unique_ptr<ftp_server> s;
    if (kind == "vsftpd")
        s = start_vsftpd(why);
    else if (kind == "vsftpd-norecurse")
        s = start_vsftpd(why, "", false);
    else if (kind == "pure-ftpd")
        s = start_pureftpd(why);
    else if (kind == "vsftpd-ftps" || kind == "vsftpd-ftps-implicit")
        s = start_vsftpd_tls(why, kind == "vsftpd-ftps-implicit");
    else if (kind == "pure-ftpd-ftps")
        s = start_pureftpd_tls(why);
    else if (kind == "proftpd")
        s = start_proftpd(why);
    else if (kind == "pure-ftpd-capped")
        s = start_pureftpd(why, {"-c", "2", "-C", "2"});  // the later options win
    else if (kind == "pure-ftpd-shallow")
        s = start_pureftpd(why, {"-L", "8:2"});
    else
        *why = "unknown server " + kind;
    if (!s) {
        failures[kind] = *why;
        return nullptr;
    }
    if (kind == "vsftpd-norecurse" || kind == "pure-ftpd-shallow") s->name = kind;
    return (servers[kind] = std::move(s)).get();
}
