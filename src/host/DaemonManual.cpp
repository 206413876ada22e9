/*
 * Builds flkd's manual text from one fixed template. The usage lines become the SYNOPSIS, then the
 * program's folder, the program's path and the settings folder replace their placeholders, in that
 * order. Each replacement is a separate pass over the whole text, so a value inserted by an
 * earlier pass is searched again by every later pass. The usage lines come from the same array
 * that -h prints.
 */
#include "host/DaemonManual.h"

#include "base/Exception.h"
#include "config/ServiceSettings.h"

namespace flk {

namespace {

// The manual with @PROGRAM@ (the installed program), @PROGRAM_FOLDER@ (its
// folder, ending in "/"), @SETTINGS@ (the settings folder) and @SYNOPSIS@
// (the usage lines) still to be filled in.
constexpr std::string_view kManual = R"~(NAME
    flkd - serve this machine's files to Ferrolink backup and synchronisation clients

SYNOPSIS
@SYNOPSIS@
DESCRIPTION
    flkd makes the files of this machine reachable over the network for
    Ferrolink backup and synchronisation clients such as flk(1): a client
    that has logged on lists folders, copies files (in verified parts, whole
    or by delta), asks for digests, changes settings and checks a
    ransomware marker file. flkd also answers discovery datagrams on the
    local network, and can leave the checking of logons to a central
    management service.

    flkd is installed as @PROGRAM@ and keeps its settings in flkd.cfg beside
    the path it is started by; there that file is a link to
    @SETTINGS@/flkd.cfg. Run it by that path: started by another path, it
    reads and writes another settings file.

    Started by the service manager (its parent is process 1), flkd runs in
    the foreground: it logs to standard error (the journal), tells the
    manager when all three ports are bound and when it stops, and exits with
    status 1 when the start fails. The package installs the unit
    flkd.service but never enables it: set a password and a key first (see
    EXAMPLES), then run "systemctl enable --now flkd".

    Started from a shell without arguments, flkd prints its banner, checks
    that its service port is free and detaches: the daemon logs to syslog
    (identity flkd, facility daemon), and the command exits with status 0
    once all three ports are bound ("Server listening on port 8080"), or
    prints why the start failed and exits with status 1, leaving nothing
    running. Started from a shell with arguments, flkd acts on them (see
    OPTIONS) and exits.

    The TCP ports listen on every local address and carry TLS 1.3 keyed with
    the pre-shared key SecureKey, which the clients need too:

    TCP 8080     the service port, FLKD_Port (8080 by default): remote
                 calls and transfers in parts
    TCP 8081     the transfer channel, which carries whole files: the port
                 after FLKD_Port (65534 when FLKD_Port is 65535)
    UDP 24671    discovery, on IPv4 only

    Until a password is set (and while no management service is
    configured), flkd accepts logons only from this machine itself
    (127.0.0.0/8, ::1), so that the first set-up can be done there; from
    anywhere else a logon fails like a wrong password and is logged with a
    hint. Setting a password lifts this at once. While SecureKey is not set,
    flkd uses the built-in key, which every copy of the program knows, and
    logs a warning at every start.

OPTIONS
    Given arguments, flkd acts on them and exits without starting the
    service. Option names are matched without regard to case, and only the
    first of each counts; a value follows its option in the same argument
    ("-port9000", "-port:9000") or as the next argument unless that begins
    with "-" (then the value is empty). -password and -port write the
    settings file: run them as root.

    -help, -h    print the usage; nothing else is done
    -password <NewPassword>
                 set the logon password, stored as its digest (LocalHash);
                 the next logon checks it. An empty value removes the
                 password, which brings back the logons from this machine
                 only.
    -port <NewListenPort>
                 set the service port (FLKD_Port), used from the next start;
                 the transfer channel takes the port after it. A value that
                 is not a number is refused with a message; a port of 0 or
                 below is not stored.

    After a change flkd prints "Settings have been updated and will be used
    on the next server restart"; when nothing was changed, "Invalid option,
    try -h for help".

FILES
    @PROGRAM@
                 the program
    @PROGRAM_FOLDER@flkd.cfg
                 a link to @SETTINGS@/flkd.cfg: the settings of the program
                 started by that path
    @SETTINGS@/flkd.cfg
                 the settings (see SETTINGS), made with mode 0600: they hold
                 the password's digest and the keys
    @SETTINGS@/flkd.safefiles
                 the journal of the temporary files of uploads under way;
                 those a crash left behind are deleted at the next start
    @SETTINGS@/flkd.partials
                 the registry of the partial files of interrupted copies
                 (".flk-partial-..." beside their targets), which survive
                 restarts so that the next copy resumes from them

SETTINGS
    flkd.cfg holds lines KEY=VALUE in the section [FLKD]. flkd reads it
    afresh whenever it needs a value, and replaces it whole when it writes;
    keys and comment lines it does not write survive. A value read at start
    applies from the next start. A missing or empty value gives the default.

    FLKD_Port    the service port (default 8080); read at start. Written by
                 -port and "flk settings set --service-port".
    SecureKey    the key of the encrypted connections on both TCP ports: 32
                 hexadecimal digits ("openssl rand -hex 16"), the same as
                 the clients' key; read at start. Default: the built-in key.
    LocalHash    the digest of the password; empty: no password. Written by
                 -password and "flk settings set"; read at every logon.
    FLKM_Hostname, FLKM_Port
                 the management service that checks logons instead of the
                 password (port default 8100); an empty FLKM_Hostname means
                 logons with the password. Read at every logon; written by
                 "flk settings set".
    FLKM_SecureKey
                 the key of the connection to the management service
                 (default: a built-in key); read at every logon
    FLKM_ProbePassword
                 the password of the probe user with which "flk settings set
                 --management-address" checks that the management service
                 answers (default: a built-in password)
    ServeRoots   absolute folders separated by ";": only what lies beneath
                 them is served. Default: the whole machine. Read at start;
                 an entry that is not an absolute path, or a folder that
                 cannot be opened, refuses the start.
    ReadOnly     1 refuses every change of files, folders, dates and
                 settings by clients; 0 (the default) allows them. Read at
                 start; any other value refuses the start.
    LogLevel     the least severe level logged: error, warning, info (the
                 default) or debug. Read at start; an unknown level gives
                 info and a warning.
    PartialFileDays
                 partial files of interrupted copies unchanged for longer
                 than this many whole days are deleted (default 7, 0 to
                 3650; 0: at the next sweep). flkd sweeps at start and once
                 an hour. Read at start.
    MaxConnections, MaxChannelConnections
                 the most open connections on the service port (default
                 4096) and on the transfer channel port (default 1024); when
                 they are reached, the oldest connection that has carried no
                 logged-on work is closed. Read at start.
    MaxBufferedMiB
                 the MiB of request and answer bodies held in memory at once
                 (default 1024); further reads wait. Read at start.
    MarkerFile, MarkerFileHash
                 the ransomware marker file and its digest, written by "flk
                 marker init" and checked by "flk marker check"

SIGNALS
    SIGTERM      stop in order: the servers stop, the temporary files of
                 unfinished uploads are deleted (partial files are kept) and
                 flkd exits with status 0. A stop that takes longer than 4.5
                 seconds ends the process with status 1.
    SIGHUP       ignored

EXIT STATUS
    0    flkd stopped in order on SIGTERM; a start from a shell left the
         daemon running; the arguments were handled, whatever the outcome
         (the messages say it)
    1    the start failed: a port taken, the settings unreadable or refused
         (ServeRoots, ReadOnly), or no report from the detached daemon
         within 60 seconds; or a stop did not end in time

EXAMPLES
    Set a password and a key of your own, then enable and start the service:

        @PROGRAM@ -password 'NewPassword'
        echo "SecureKey=$(openssl rand -hex 16)" >> @SETTINGS@/flkd.cfg
        systemctl enable --now flkd

    Give the clients the same key (flk --key-file FILE, or FLK_KEY). Move
    the service to port 9000 (and the transfer channel to 9001):

        @PROGRAM@ -port 9000
        systemctl restart flkd

    Read what the service logged:

        journalctl -u flkd

SEE ALSO
    flk(1), systemctl(1), journalctl(1)
)~";

// `aText` with every `aPlaceholder` replaced by `aValue`.
std::string Fill(std::string aText, std::string_view aPlaceholder, std::string_view aValue) {
  // The search resumes just after the inserted value, not inside it, so a value that contains the
  // placeholder stays as it is and the loop still ends. Example: "a@P@b@P@" with "@P@" and "/usr":
  // the match at 1 gives "a/usrb@P@", the search resumes at 5 and finds 6, giving "a/usrb/usr",
  // and the search from 10 finds nothing.
  for (std::size_t at = aText.find(aPlaceholder); at != std::string::npos;
       at = aText.find(aPlaceholder, at + aValue.size())) {
    // replace grows or shrinks the string in place, shifting everything after `at`; that is why
    // the next search position comes from the value's size and not the placeholder's.
    aText.replace(at, aPlaceholder.size(), aValue);
  }
  // A text without the placeholder comes back unchanged.
  return aText;
}

}  // namespace

// Only the first character of each path is checked, so any path starting with "/" is taken as
// given.
std::string DaemonManual(std::string_view aProgramPath, std::string_view aSettingsFolder) {
  // The emptiness test comes before front() in each half, so an empty view is refused without
  // being read; "flkd" or "./flkd" are refused, and "/" is accepted.
  if (aProgramPath.empty() || aProgramPath.front() != '/' || aSettingsFolder.empty() ||
      aSettingsFolder.front() != '/') {
    // Thrown before any text is built, so the caller never gets a half-filled manual.
    throw Exception("flkd's manual needs the absolute paths of the program and of the settings folder");
  }
  while (aSettingsFolder.size() > 1 && aSettingsFolder.back() == '/') aSettingsFolder.remove_suffix(1);
  // By here, trailing slashes have been cut from the settings folder, except for a lone "/". So
  // "/etc/ferrolink//" becomes "/etc/ferrolink", and the template's "@SETTINGS@/flkd.cfg" reads
  // "/etc/ferrolink/flkd.cfg"; the root folder stays "/" and gives "//flkd.cfg".
  std::string synopsis;
  // Each usage line becomes "    flkd <line>" with its own newline, indented like the other
  // sections and naming the program as flkd rather than by its path. The template also has a
  // newline after @SYNOPSIS@, so one blank line separates the last usage line from DESCRIPTION.
  for (const std::string_view line : kDaemonUsageLines) synopsis.append("    flkd ").append(line).append("\n");
  // SYNOPSIS goes first; the usage lines hold no "@", so the later passes find nothing in them.
  std::string text = Fill(std::string(kManual), "@SYNOPSIS@", synopsis);
  // SettingsFolderOf is the same function main applies to argv[0] to choose the settings store's
  // folder. The FILES entry therefore names the very flkd.cfg link that the program, started by
  // aProgramPath, reads and writes.
  text = Fill(std::move(text), "@PROGRAM_FOLDER@", SettingsFolderOf(aProgramPath));
  // "@PROGRAM@" never occurs inside "@PROGRAM_FOLDER@", because a "_" follows "@PROGRAM" there, so
  // this pass leaves the folder placeholder's spots alone; it fills DESCRIPTION, FILES and
  // EXAMPLES.
  text = Fill(std::move(text), "@PROGRAM@", aProgramPath);
  // The settings folder comes last; a program path holding "@SETTINGS@" would be changed here too,
  // since every pass rescans the whole text.
  return Fill(std::move(text), "@SETTINGS@", aSettingsFolder);
}

}  // namespace flk
