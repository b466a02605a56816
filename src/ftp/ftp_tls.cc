// FTPS: TLS on the control connection (from the first byte, or after AUTH TLS) and on
// every data connection. Nothing of the login crosses the network before the server's
// certificate has been accepted.

#include <string>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "net/net_tls.h"
#include "sites/remote_session.h"

namespace {

// A refused or failed TLS set-up ends the connection: the user learns why once, the front
// end only that no connection was made.
void report(ftp_state& c, const std::string& message) {
    ftp_set_error(c, message);
    if (c.events.warning) c.events.warning(message);
}

// The handshake on the control connection, with the warning of a site that does not check
// its server. FTPR_OK, or FTPR_NO_CONNECT with the control connection gone.
int handshake_control(ftp_state& c) {
    std::string error;
    if (tls_wrap(c.control, *c.tls, c.tls_resume.get(), error) != TLS_OK) {
        c.connected = false;
        report(c, error);
        return FTPR_NO_CONNECT;
    }
    if (c.tls->settings().noverify && c.events.warning)
        c.events.warning(tls_noverify_warning(c.tls->settings().host, c.site_name,
                                              !c.tls->settings().pins.empty()));
    return FTPR_OK;
}

}  // namespace

int ftp_tls_init(ftp_state& c, const session_params& params) {
    c.tls.reset();
    c.tls_mode = params.tls_mode;
    c.site_name = params.site_name;
    if (params.tls_mode == 0) return DRIVER_OK;
    std::string error;
    std::unique_ptr<tls_context> ctx;
    if (tls_context::create(params.tls, ctx, error) != TLS_OK) {
        report(c, error);
        return DRIVER_CONNECT_FAILED;
    }
    c.tls = std::move(ctx);
    return DRIVER_OK;
}

int ftp_tls_connect(ftp_state& c) {
    if (!c.tls || c.tls_mode != 2) return FTPR_OK;
    return handshake_control(c);
}

int ftp_tls_secure_control(ftp_state& c) {
    if (!c.tls || c.tls_mode != 1) return FTPR_OK;
    const int r = ftp_command(c, "AUTH TLS");
    if (r != FTPR_TLS_READY) {
        // Without TLS the user name and password would cross the network in clear: the
        // connection ends here instead.
        report(c, "The server " + c.tls->settings().host +
                      " does not offer TLS (AUTH TLS refused): " + c.error_text);
        return FTPR_NO_CONNECT;
    }
    return handshake_control(c);
}

int ftp_tls_protect_data(ftp_state& c) {
    if (!c.tls) return FTPR_OK;
    // Taken after the login's replies, which brought a TLS 1.3 server's ticket along.
    if (tls_session_ptr s = tls_resumable_session(c.control.get())) c.tls_resume = std::move(s);
    const int pbsz = ftp_command(c, "PBSZ 0");
    const int prot = pbsz == FTPR_OK ? ftp_command(c, "PROT P") : pbsz;
    if (prot == FTPR_OK) return FTPR_OK;
    // With TLS from the first byte the data connections are protected anyway, and some
    // such servers do not know the commands. After AUTH TLS a refusal would leave every
    // file and listing in clear.
    if (c.tls_mode == 2) {
        debug_trace(DBG_FTP, "PBSZ/PROT refused: data connections use TLS all the same.\n");
        return FTPR_OK;
    }
    report(c, "The server " + c.tls->settings().host +
                  " refuses to protect data connections (PROT P): " + c.error_text);
    return FTPR_NO_CONNECT;
}

int ftp_tls_secure_data(ftp_state& c) {
    if (!c.tls || !c.data) return FTPR_DATA_READY;
    // The data connection offers the control connection's session: servers take a data
    // connection that does not resume it for someone else's (vsftpd refuses it).
    auto* control = dynamic_cast<tls_transport*>(c.control.get());
    tls_session_ptr session = control ? control->session() : tls_session_ptr();
    // A server that refuses the transfer never takes part in the handshake: its answer on
    // the control connection ends the wait. Its 1xx lets the handshake go on.
    int refusal = FTPR_DATA_READY;
    tls_watch watch;
    if (c.mark_pending && c.control) {
        watch.fd = c.control->fd();
        watch.check = [&c, &refusal] {
            c.mark_pending = false;
            const int r = ftp_read_reply(c);
            if (r == FTPR_DATA_READY) return true;
            refusal = r;
            return false;
        };
    }
    std::string error;
    if (tls_wrap(c.data, *c.tls, session.get(), error, &watch) == TLS_OK) return FTPR_DATA_READY;
    c.data.reset();
    if (refusal != FTPR_DATA_READY) return refusal;
    // The server answers the broken transfer; read it so the next command gets its own.
    int r = FTPR_DATA_READY;
    if (c.mark_pending) {
        c.mark_pending = false;
        r = ftp_read_reply(c);
    }
    if (r == FTPR_DATA_READY) (void)ftp_read_reply(c);
    ftp_set_error(c, error);
    return FTPR_ERROR;
}

bool ftp_data_complete(ftp_state& c) {
    auto* data = dynamic_cast<tls_transport*>(c.data.get());
    return data == nullptr || data->clean_end();
}
