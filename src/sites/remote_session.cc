// The batch call's default: the changes one by one, through the one-change calls, each
// reported as soon as it ends.

#include "sites/remote_session.h"

#include "sites/site_remote_state.h"

bool remote_session::download_found_nothing() const { return remote_state_absent(last_error()); }

// A failed change does not end the loop: the later ones are still tried, and each index reaches
// done exactly once. In the switch, break leads to the shared report below it, while continue
// means the change was already reported.
int remote_session::run_batch(const std::vector<remote_change>& changes, const change_done& done) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const remote_change& c = changes[i];
        int result = -1;
        switch (c.kind) {
            case change_upload:
                result = file_upload(c.local, c.remote, 0);
                // The content has already arrived whole when the mode fails, so neither refused
                // nor in doubt would be true of the upload.
                if (result == 0 && c.with_mode && file_chmod(c.remote, c.mode) != 0) {
                    done(i, CHANGE_MODE_REFUSED, last_error());
                    continue;
                }
                break;
            case change_delete:
                result = file_delete(c.remote);
                break;
            case change_chmod:
                result = file_chmod(c.remote, c.mode);
                break;
            case change_mkdir:
                result = dir_create(c.remote);
                break;
            case change_rmdir:
                result = dir_remove(c.remote);
                break;
            default:
                done(i, CHANGE_REFUSED, "Not supported");
                continue;
        }
        if (result == 0) {
            done(i, 0, {});
            continue;
        }
        // Unless a session overrides it, failure_left_server_unchanged gives 0, so the failure is
        // reported as in doubt.
        done(i, failure_left_server_unchanged() ? CHANGE_REFUSED : CHANGE_IN_DOUBT, last_error());
    }
    return 0;
}
