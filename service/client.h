// Who may use the pipe: the user at the console, in the console's session, running the
// installed desktop program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/error.h"

namespace service {

struct consoleIdentity {
  std::string session;
  std::string user;  // the uid's text
};

// The machine configuration's `console`, else logind's active session of seat0.
Result<consoleIdentity> consoleUser();
// Parses a logind seat file: ACTIVE and ACTIVE_UID.
Result<consoleIdentity> parseSeat(std::string_view text);

// A connected client, pinned at accept: the pid the socket names, a pidfd on it, and the
// boot-clock time of the accept.
struct peer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  int pidfd = -1;
  double acceptedAt = 0;
};

// Seconds after boot (the boot clock) at which the process started; none when unreadable.
std::optional<double> processStartedAt(std::uint32_t pid);
// The pinned client still runs.
bool alive(const peer& client);

// The session of a process of `uid`, as logind gives it: from its cgroup (below), else, for a
// process outside every user's slice, its audit session id.
std::string processSession(std::uint32_t pid, std::uint32_t uid);
// From the lines of /proc/PID/cgroup: `session-<id>.scope` directly in the user's slice; for
// the user's manager (`user@<uid>.service`) and what it runs, `display()`, the user's display
// session; no session ("") in another user's slice or for a session scope anywhere else; none
// when the path names neither.
std::optional<std::string> sessionFromCgroup(std::string_view cgroup, std::uint32_t uid,
                                             const std::function<std::string()>& display);
// `DISPLAY` of logind's record of a user (<logind>/users/<uid>); "" when it has none.
std::string displaySession(std::string_view userRecord);

// The client is in the listening session and that session is still the console's.
using consoleFunc = std::function<Result<consoleIdentity>()>;
bool localSession(const peer& client, const std::string& listening, const consoleFunc& console);

// The installed desktop program: `<desktop_install_location>/Tarvel`, else `Tarvel` in the
// service's own folder.
using desktopFunc = std::function<Result<std::string>()>;
Result<std::string> installedDesktop(const std::string& serviceFolder);

// The client's image and the installed program are one file (the same device and inode,
// through any links); false when either cannot be looked at, so a missing install never matches.
bool matchesDesktop(const std::string& image, const std::string& installed);

// Accepts the client when the file it really runs is the installed desktop program (the
// same device and inode), or an update image under the console user's data folder with a
// valid release signature; it must have started before the accept and still be alive
// afterwards.
Result<void> verifyDesktop(const peer& client, const consoleIdentity& listening, const desktopFunc& desktop);

// The client runs its program as it was started: no tracer is attached to any of its tasks
// and its environment holds none of the variables that bring other code in (the loader's
// LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH, and the module paths of GTK, GIO, GdkPixbuf,
// GStreamer and iconv).
Result<void> untouchedClient(const peer& client);
// The client's end of the connected socket is open in the client process and in no other
// (any task of any process), so nobody else can speak for it.
Result<void> soleHolder(const peer& client, int socket);

}  // namespace service
