#pragma once

// What a site's protocol is called and where it connects when the definition names no
// port: its driver's, or the TLS form's own. Inline, because the configuration checks use
// it too and they link below the sites library.

#include "sites/driver.h"
#include "sites/site.h"

/// A service name for the services database, and the port when the database lacks it.
struct site_service {
    const char* name = "";
    int fallback_port = 0;
};

/// Explicit FTPS starts in clear on the FTP port; the implicit forms have ports of their
/// own. Empty without a driver (a definition the front end has not completed).
inline site_service site_default_service(const site& s) {
    if (s.tls == tls_implicit) {
        if (s.protocol == proto_dav) return {"https", 443};
        return {"ftps", 990};
    }
    if (!s.driver) return {};
    return {s.driver->service_name, s.driver->default_port};
}

/// The protocol as the user chose it ("FTP", "FTPS (explicit TLS)", "WebDAV over HTTPS").
inline const char* site_protocol_text(const site& s) {
    if (s.tls == tls_explicit) return "FTPS (explicit TLS)";
    if (s.tls == tls_implicit)
        return s.protocol == proto_dav ? "WebDAV over HTTPS" : "FTPS (implicit TLS)";
    return s.driver ? s.driver->protocol_name : "";
}

/// The protocol as the run-control file names it ("ftp", "ftps", "ftps-implicit", "http",
/// "https", "sftp").
inline const char* site_protocol_keyword(const site& s) {
    if (s.protocol == proto_sftp) return "sftp";
    if (s.protocol == proto_dav) return s.tls != tls_off ? "https" : "http";
    return s.tls == tls_implicit ? "ftps-implicit" : s.tls == tls_explicit ? "ftps" : "ftp";
}
