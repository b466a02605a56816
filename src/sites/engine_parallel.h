#pragma once

// Update and synchronize on the sessions the run is given (sites/engine_run.cc). With one
// session (and whenever prompting is on) every change is carried out at once on the
// calling thread and shown live. With several, the calling thread coordinates: it owns the
// site and its records, hands the work to worker threads (each with one session of its
// own; they read the records' paths, which stay as they are while the run lasts), and
// alone calls the front end's callbacks, one whole change at a time, so that the lines a
// script reads never interleave. The passes keep their order
// with a barrier between them; only the work inside one pass runs at once.

#include <functional>
#include <memory>

#include "net/net_events.h"
#include "sites/engine.h"
#include "sites/engine_ui.h"
#include "sites/remote_session.h"

struct site;

/// Opens one more session to the site, with the given callbacks: DRIVER_OK with out set;
/// DRIVER_TOO_MANY when the server refuses another connection; any other DRIVER_ failure.
using session_factory =
    std::function<int(const net_callbacks& events, std::unique_ptr<remote_session>& out)>;

/// The callbacks every session of a parallel run is opened with, the first one included:
/// on a worker's thread they count the progress and hold the warnings for the coordinator
/// to show with the change they belong to; on any other thread they pass on to ui_net.
[[nodiscard]] net_callbacks parallel_events(const net_callbacks& ui_net);

/// Opens a session through open, and while the server refuses for having too many
/// connections already, waits 1, 2 and 4 seconds and tries again (a signal ends the wait).
/// Returns the last result of open.
[[nodiscard]] int open_session_patiently(const session_factory& open, const net_callbacks& events,
                                         std::unique_ptr<remote_session>& out);

/// The update's passes on up to opt.connections sessions (one when prompting): first is
/// open already (with parallel_events when there are several), open makes the others as
/// the work needs them. Marks every record whose change succeeded; finishes every session.
/// ENGINE_OK or ENGINE_ERRORS (also after a signal).
[[nodiscard]] int engine_update_parallel(site& s, const engine_callbacks& ui,
                                         const engine_options& opt,
                                         std::unique_ptr<remote_session> first,
                                         const session_factory& open);

/// Synchronize with its downloads on up to opt.connections sessions; the local changes
/// are made on the calling thread. ENGINE_OK or ENGINE_ERRORS.
[[nodiscard]] int engine_synchronize_parallel(site& s, const engine_callbacks& ui,
                                              const engine_options& opt,
                                              std::unique_ptr<remote_session> first,
                                              const session_factory& open);

/// Asks the server, through session, about every record whose change an earlier run cut
/// short (site_entry::uncertain): holding the expected copy, the record is settled as
/// done; holding nothing, it is dropped (or the local file becomes new); anything else
/// leaves it uncertain, so that its change is made again. Recounts the site's changes.
void engine_settle_uncertain(site& s, remote_session& session);
