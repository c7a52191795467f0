// The data folder made ready before the log or anything else writes in it.
#pragma once

namespace tarvel::shell {

// A missing data folder is created 0700, its missing parents too. The default folder,
// when an earlier run left it open to other users, is closed again; a folder the user
// named (--home, TARVEL_HOME) that exists is left as it is. Never fails: what cannot be
// done shows when the files are written.
void prepare_data_folder();

}  // namespace tarvel::shell
