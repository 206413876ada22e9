/*
 * Holds the manual of the command-line client as constant text: one overview page and one page per
 * command, each a raw string literal in static storage. CommandHelp looks a page up by exact
 * command name in the kPages table, CommandPageNames lists the names in table order, and RunHelp
 * prints either the overview or one page verbatim to standard output. The same lookup is used
 * outside this file: main's usage-error handler calls CommandHelp to decide whether its hint
 * should say "see: flk help COMMAND" or just "see: flk help". Nothing here is mutable, so every
 * function can be called at any time and in any order.
 */
#include "cli/HelpText.h"

#include <iostream>

#include "cli/Commands.h"

namespace flk::client {

namespace {

// The overview page, returned by OverviewHelp and written as it stands by RunHelp: no wrapping or
// paging is done, so the line widths and indentation in the literal are what the user sees. The
// ")~" delimiter lets the text hold quotes, backslashes and parentheses without escapes; the text
// must never contain the sequence that closes it. It ends with a newline, which is why RunHelp
// adds none.
constexpr std::string_view kOverview = R"~(NAME
    flk - browse, copy, verify and mirror files on a Ferrolink server

SYNOPSIS
    flk [OPTIONS] COMMAND [ARGUMENTS]
    flk help [COMMAND]

DESCRIPTION
    flk talks to a Ferrolink service (flkd) over its encrypted channel. Remote
    paths are the server's own paths, such as /srv/data/report.pdf.

OPTIONS
    These options may stand before or after the command name; one-letter
    options combine ("-nv", "ls -la").

    --host HOST          the server: NAME, NAME:PORT, an IPv6 address (::1),
                         [ADDRESS] or [ADDRESS]:PORT, or an alias of the
                         config file (default: FLK_HOST, else localhost)
    --port PORT          its service port (default: 8080); wins over a port
                         in HOST
    --key-file FILE      read the secure key from FILE (default: FLK_KEY, else
                         the built-in default key)
    --password-file FILE read the password from the first line of FILE (it
                         takes precedence over FLK_PASSWORD)
    --user NAME          the user name, for servers that check logons with a
                         management service
    -n, --dry-run        show what a command would change, change nothing
    -v, --verbose        one line per item done (file copied, folder made,
                         file deleted, entry skipped and why)
    -q, --quiet          errors only; the last of -v and -q wins
    --progress           show progress even when standard error is not a
                         terminal (then a plain line every 5 seconds)
    --bwlimit RATE       move at most RATE bytes per second, in both
                         directions and on all connections of the command
                         together: a number with k, M or G (KiB, MiB, GiB per
                         second) or B (bytes per second); a bare number means
                         KiB per second; fractions such as 1.5M are allowed;
                         0 means no limit
    --json               print machine-readable results (JSON)
    --no-channel         move files in parts over the service port even where
                         the server offers its TCP transfer channel
    --version            print the version of flk and of the protocol it
                         speaks, and exit
    -h, --help           show this page or the page of the command

    Without FLK_PASSWORD or --password-file, flk logs on with an empty
    password and, when that is refused and a terminal is present, asks for
    the password without echo. A password is never taken from the command
    line, where other users could read it.

    On a terminal, copies show one progress line on standard error, fitted
    to the window and redrawn in place (mirror and recursive copies: files
    and bytes of the whole run and the file under way); it is cleared
    before any message and when the copy ends. Nothing is shown when
    standard error is not a terminal (unless --progress), with --json or
    with -q.

THE KEY
    The secure key is what the encrypted connection is keyed with: 32
    hexadecimal digits, the value of SecureKey in the server's flkd.cfg.
    Make one with "openssl rand -hex 16", give it to the server and keep it
    in a file only you can read:

        (umask 077; openssl rand -hex 16 > ~/.config/flk/nas.key)

COMMANDS
    discover [ADDRESS]   find servers on the local network
    info                 version, platform, transfer port, login method
    ls [-l] [-a] [PATH]  list a folder
    stat PATH            details of a file or folder
    get [-r] REMOTE... [LOCAL]
                         copy files (or, with -r, folders) from the server
    put [-r] LOCAL... REMOTE
                         copy files (or, with -r, folders) to the server
    rm PATH...           delete files
    mkdir PATH           create a folder (and its parents)
    rmdir PATH           delete an empty folder
    mv OLD NEW           rename or move a file or folder
    hash [--md5|--sha1|--sha256] PATH
                         the digest of a file, computed on the server
    folders              the server's well-known folders
    eval TEXT            expand the variables in TEXT on the server
    settings [set ...]   show or change the server's settings
    marker init PATH     place a ransomware marker file
    marker check         check the ransomware marker file
    mirror [OPTIONS] LOCAL_DIR REMOTE_DIR
                         bring a folder tree up to date
    help [COMMAND]       this manual

COPIES
    What a copy keeps: the content (verified by digest), the modification
    time and the permission bits (rwx for owner, group and others, of files
    and of the folders a copy makes; not with --no-perms, and not towards a
    server that cannot set them). What
    it does not keep: owners and groups, set-user-ID, set-group-ID and
    sticky bits, access times, extended attributes, hard links. Symbolic
    links and special files (FIFOs, sockets, devices) inside a copied tree
    are skipped and counted ("2 skipped"; each one named with -v).

    A copy never leaves a half-written target: it goes to a temporary file
    beside the target and replaces it only when complete.

    Files larger than 1 MiB, where the server offers it, go by delta and
    can be resumed. When the target exists, is larger than 1 MiB too and
    differs in size or time, only what changed travels: a signature of the
    target (its blocks' checksums), then the new file as copies of blocks
    the target already holds and the bytes it lacks. A large copy goes
    into a hidden partial file beside the target (".flk-partial-..."); an
    interrupted copy leaves it there, and the next copy of the same file
    continues after the part whose digest matches. The server deletes
    partial files nobody resumed after some days. --whole-file sends whole
    files, as to a server without this. -v tells what each file sent
    ("sent 12.3 MiB of 1.0 GiB (delta)"), --json as "sent", "size" and
    "method" ("whole", "delta" or "resumed").

    The trailing slash of a folder copied with get -r or put -r: "SRC/"
    copies the contents of SRC into the target folder, "SRC" copies the
    folder itself into it (as TARGET/SRC). mirror is different: its target
    is always made to match the contents of its source, with or without a
    slash, and is created when missing.

FILTERS
    mirror, get -r and put -r take --exclude PATTERN, --include PATTERN,
    --exclude-from FILE and --include-from FILE, in the order given; the
    first rule that matches a path decides, and a path no rule matches is
    copied. Excluded paths are neither copied nor deleted (by --delete),
    and an excluded folder is not looked into. Patterns:

        *        any text within one path component
        **       any text, across "/"
        ?        one character;   [...]  one of the characters listed
        /x       a leading "/" anchors the pattern at the copied root (for
                 get -r SRC and put -r SRC: the folder holding SRC, so
                 "/SRC/raw/"; a filter that excludes SRC itself copies
                 nothing)
        x/       a trailing "/" matches folders only
        dir/***  the folder dir and everything in it
        a/b      a pattern with a "/" is matched against the end of the
                 whole path, on component boundaries; without one,
                 against the last component

    A pattern file holds one pattern per line; blank lines and lines
    starting with # or ; are ignored; a line starting with "+ " or "- " is
    an include or an exclude whatever the option. Examples:

        flk mirror --exclude '*.tmp' --exclude 'cache/' ~/work /srv/work
        flk mirror --include '*.jpg' --include '*/' --exclude '*' \
            ~/pics /srv/pics
        flk get -r --exclude '/photos/raw/' /srv/photos .

NAMES
    The server's wire form of a name writes the characters : * ? " < > |
    and \ as %3A, %2A and so on, and leaves "%" itself alone, so a file
    really named "a%3Ab" cannot be told apart from "a:b". flk never acts
    on such a name: it is refused as an operand and reported as skipped in
    copies of trees. Control characters in names the server lists are shown
    as "?"; --json gives names exactly.

CONFIG FILE
    $XDG_CONFIG_HOME/flk/config (default ~/.config/flk/config), read before
    the environment and the command line, which win in that order. A
    section per host alias, chosen by --host ALIAS or FLK_HOST=ALIAS:

        [nas]
        host = 192.168.1.20:8080
        user = backup
        key-file = ~/.config/flk/nas.key
        password-file = ~/.config/flk/nas.pw

    Keys: host, port, key-file, password-file, user; paths may start with
    "~/". The key and password files it names must be readable by their
    owner only (mode 0600 or stricter), or flk refuses them.

ENVIRONMENT
    FLK_HOST             the server or an alias (when --host is not given)
    FLK_KEY              the secure key (when --key-file is not given)
    FLK_PASSWORD         the password
    FLK_NEW_PASSWORD     the new password of "settings set --new-password"
    XDG_CONFIG_HOME      where the config file is looked for

EXIT STATUS
    0    success
    1    the operation failed (on the server, on the network or locally),
         or some of the items failed; a one-line message on standard
         error says what failed and where
    2    the command line is wrong
    130  stopped by Ctrl-C (SIGINT); 143 by SIGTERM. The copy under way is
         cleaned up as on any failure.

EXAMPLES
    flk --host nas info
    FLK_PASSWORD=secret flk --host nas get /srv/data/report.pdf
    flk --host nas get '/srv/data/*.pdf' ~/reports/
    flk --host nas put -r ~/photos/ /srv/backup/photos
    flk --host nas -n mirror --delete ~/photos /srv/backup/photos
    flk --host nas mirror --delete --bwlimit 2M ~/photos /srv/backup/photos
)~";

// One manual page: the command it documents and its full text, both views into string literals, so
// a Page owns nothing and stays valid for the whole program.
struct Page {
  // Compared byte for byte with the name asked for, so it must be spelled exactly as the command
  // is typed; matching is case-sensitive.
  std::string_view command;
  // Printed verbatim; like the overview it ends with its own newline.
  std::string_view text;
};

// The table CommandHelp searches from the front, so if a name appeared twice the first page would
// win and the second could never be shown. Its order is also the order CommandPageNames returns.
// The "help" entry lets "flk help help" and "flk help --help" print a page rather than fail, since
// main rewrites --help into the help command.
constexpr Page kPages[] = {
    {"discover", R"~(NAME
    flk discover - find Ferrolink servers on the local network

SYNOPSIS
    flk discover [--wait MILLISECONDS] [ADDRESS]

DESCRIPTION
    Sends the discovery question to UDP port 24671 of ADDRESS (default: the
    broadcast address 255.255.255.255) and lists every answer that arrives
    within the wait (default 2000 ms): host name, address and service port.
    Needs no key and no password.
)~"},
    {"info", R"~(NAME
    flk info - what the server is

SYNOPSIS
    flk info

DESCRIPTION
    Shows the service's version, the platform it runs on, the port of its
    TCP transfer channel ("none" when it has none), how it checks logons,
    and its path conventions.
)~"},
    {"ls", R"~(NAME
    flk ls - list a folder on the server

SYNOPSIS
    flk ls [-la] [PATH]

DESCRIPTION
    Lists the entries of PATH (default: /) sorted by name; folders end in
    "/". For a file, shows the file itself.

OPTIONS
    -l    long form: type (d folder, l link, - file), size in bytes,
          modification time (UTC) and name; links show their target
    -a    include the entries "." and ".."
)~"},
    {"stat", R"~(NAME
    flk stat - details of a file or folder on the server

SYNOPSIS
    flk stat PATH

DESCRIPTION
    Shows type, size, modification, status-change and access times (UTC),
    permissions and, for a symbolic link, its target.
)~"},
    {"get", R"~(NAME
    flk get - copy files or folders from the server

SYNOPSIS
    flk get [-r] [--no-perms] [--whole-file] [FILTERS] REMOTE... [LOCAL]

DESCRIPTION
    Copies the server's file REMOTE to LOCAL (default: its name in the
    current folder; into LOCAL when LOCAL is a folder). With several
    sources, LOCAL must be an existing folder; each source is copied on its
    own, a failed one is reported and the others go on (exit status 1 at
    the end when any failed). The last component of a REMOTE may be a
    pattern (*, ? and [...], as the shell has them: * does not match a
    leading dot), matched against the server's listing of its folder; quote
    it so the local shell leaves it alone. A name that exists as written is
    taken as written.

    The copy is written to a temporary file beside the target and renamed
    over it only when complete, so a failed or interrupted copy leaves the
    target as it was. The copy gets the modification time and the
    permission bits of REMOTE.

    Large files travel on the server's TCP transfer channel; small files,
    and every file when the channel cannot be used, travel in parts, several
    at once, each checked against its digest. Files larger than 1 MiB go
    by delta against LOCAL when it differs, and an interrupted copy is
    continued by the next (see "flk help", COPIES).

OPTIONS
    -r          copy folders: "SRC/" copies the contents of SRC into LOCAL,
                "SRC" the folder itself (LOCAL/SRC); nothing is deleted.
                Symbolic links and special files are skipped and counted.
    --no-perms  leave the permission bits to the umask
    --whole-file
                copy whole files: no delta, no resuming
    --exclude PATTERN, --include PATTERN, --exclude-from FILE,
    --include-from FILE
                filters for -r (see "flk help", FILTERS)
)~"},
    {"put", R"~(NAME
    flk put - copy files or folders to the server

SYNOPSIS
    flk put [-r] [--no-perms] [--whole-file] [FILTERS] LOCAL... REMOTE

DESCRIPTION
    Copies the local file LOCAL to REMOTE on the server (into REMOTE when it
    is a folder there). With several sources, REMOTE must be an existing
    folder. The folder a file goes into must exist: "put FILE DIR/" with a
    missing DIR fails before anything is sent. A symbolic link named as
    LOCAL is followed.

    The data goes to a temporary name beside REMOTE, which the server
    renames over REMOTE only when everything arrived, so a failed or
    interrupted copy leaves REMOTE as it was; the temporary file is deleted
    (at the latest when the service stops). The copy gets the modification
    time and the permission bits of LOCAL (where the server can set them).
    Files larger than 1 MiB go by delta against REMOTE when it differs,
    and an interrupted copy is continued by the next (see "flk help",
    COPIES).

OPTIONS
    -r          copy folders: "SRC/" copies the contents of SRC into REMOTE,
                "SRC" the folder itself (REMOTE/SRC); REMOTE is created when
                missing; nothing is deleted. Symbolic links and special
                files are skipped and counted.
    --no-perms  leave the permission bits to the server
    --whole-file
                copy whole files: no delta, no resuming
    --exclude PATTERN, --include PATTERN, --exclude-from FILE,
    --include-from FILE
                filters for -r (see "flk help", FILTERS)
)~"},
    {"rm", R"~(NAME
    flk rm - delete files on the server

SYNOPSIS
    flk rm PATH...

DESCRIPTION
    Deletes the files PATH; each is tried on its own, a failed one is
    reported and the others go on. The last component of a PATH may be a
    pattern, as for get. Folders are deleted with rmdir. With -n, lists what
    would be deleted.
)~"},
    {"mkdir", R"~(NAME
    flk mkdir - create a folder on the server

SYNOPSIS
    flk mkdir PATH

DESCRIPTION
    Creates the folder PATH and any missing parent folders. A folder that
    already exists is not an error.
)~"},
    {"rmdir", R"~(NAME
    flk rmdir - delete an empty folder on the server

SYNOPSIS
    flk rmdir PATH
)~"},
    {"mv", R"~(NAME
    flk mv - rename or move a file or folder on the server

SYNOPSIS
    flk mv OLD NEW

DESCRIPTION
    Renames OLD to NEW, or moves it into NEW when NEW is an existing folder.
    An existing file NEW is replaced; an existing folder is never replaced.
)~"},
    {"hash", R"~(NAME
    flk hash - the digest of a file on the server

SYNOPSIS
    flk hash [--md5 | --sha1 | --sha256] PATH

DESCRIPTION
    Prints the digest of the whole file (default SHA-256), computed by the
    server, in lower-case hexadecimal followed by the path, as sha256sum
    does. Large files are digested in the background while flk waits.
)~"},
    {"folders", R"~(NAME
    flk folders - the server's well-known folders

SYNOPSIS
    flk folders

DESCRIPTION
    Lists the folders the server resolves for names such as Home, Temp,
    Documents, Music or Downloads; "(not set)" where it has none.
)~"},
    {"eval", R"~(NAME
    flk eval - expand variables on the server

SYNOPSIS
    flk eval TEXT

DESCRIPTION
    Replaces the variables in TEXT (such as %FLK_MYMUSIC% or %FLK_ENV_HOME%)
    as the server resolves them and prints the result.
)~"},
    {"settings", R"~(NAME
    flk settings - show or change the server's settings

SYNOPSIS
    flk settings
    flk settings set [--management-address ADDRESS] [--management-port PORT]
                     [--service-port PORT]
                     [--new-password | --new-password-file FILE]
                     [--reset-password]

DESCRIPTION
    Without "set", shows the management service, the service port and
    whether a password is set. "set" changes the given values and keeps the
    others; only administrators may do so. An empty --management-address
    switches back to logons with the local password. --new-password takes
    the new password from FLK_NEW_PASSWORD; --reset-password removes the
    password. A new --service-port applies when the service starts again
    (the global --port names the port flk connects to).
)~"},
    {"marker", R"~(NAME
    flk marker - the ransomware marker file

SYNOPSIS
    flk marker init PATH
    flk marker check

DESCRIPTION
    "init" writes a new marker file of random content to PATH on the server,
    which stores its digest. "check" asks the server whether the marker is
    still there with that content: it prints "safe", "not set up", or
    "unsafe"/"error" with the reason, and exits with status 1 for the last
    two.
)~"},
    {"mirror", R"~(NAME
    flk mirror - bring a folder tree up to date

SYNOPSIS
    flk mirror [--pull] [--checksum] [--delete] [--no-batches] [--no-perms]
               [--whole-file] [FILTERS] LOCAL_DIR REMOTE_DIR

DESCRIPTION
    Makes REMOTE_DIR on the server match the contents of LOCAL_DIR (with
    --pull, LOCAL_DIR match REMOTE_DIR), with or without a trailing slash;
    the target is created when missing. Creates missing folders and copies
    files that are new or whose size or modification time differ, as put
    and get do (times and permission bits kept). A second run on an
    unchanged tree copies nothing. Prints a summary; -v adds a line per
    item, -n lists what would be done and changes nothing.

    Skipped, counted in the summary and named with -v: symbolic links and
    special files of the source, and names the server cannot tell apart
    (see "flk help", NAMES). An entry that is a file on one side and a
    folder on the other is reported and left alone.

    Where the server offers it, files of up to 1 MiB travel many to a
    request; each is still stored whole or not at all. Larger files are
    copied one by one, as put and get copy them (by delta where they
    changed). Partial files of interrupted copies (".flk-partial-...") are
    left alone on both sides.

OPTIONS
    --pull       copy from the server to this machine
    --checksum   compare files of equal size by their SHA-256 instead of
                 their modification time
    --delete     remove from the target what the source no longer has
                 (never what a filter excludes)
    --no-batches copy every file on its own, even where the server offers
                 to take or send many small files in one request
    --no-perms   leave the permission bits of copied files alone
    --whole-file copy whole files: no delta, no resuming
    --exclude PATTERN, --include PATTERN, --exclude-from FILE,
    --include-from FILE
                 filters (see "flk help", FILTERS)
)~"},
    {"help", R"~(NAME
    flk help - this manual

SYNOPSIS
    flk help [COMMAND]
)~"},
};

}  // namespace

// The view points into static storage, so callers may keep it for the life of the program without
// copying.
std::string_view OverviewHelp() { return kOverview; }

// A linear search over kPages; the table is small and fixed, so no index is kept. An empty or
// unknown name finds nothing and yields std::nullopt rather than an error, leaving each caller to
// decide: RunHelp turns it into a usage error, main only drops the command from its hint.
std::optional<std::string_view> CommandHelp(std::string_view aCommand) {
  for (const Page& page : kPages) {
    if (page.command == aCommand) return page.text;
  }
  return std::nullopt;
}

// Builds a fresh vector on each call, in table order; its elements are views into static literals,
// so they outlive the vector.
std::vector<std::string_view> CommandPageNames() {
  std::vector<std::string_view> names;
  for (const Page& page : kPages) names.push_back(page.command);
  return names;
}

// The context is not needed: help never connects and reads no global option. Through main, "flk
// --help" arrives here with no operand and "flk get --help" with the single operand "get".
void RunHelp(CommandContext&, const std::vector<std::string>& aArgs) {
  // Takes no flags and no valued options; the last two arguments bound the operand count, as
  // mirror's 2, 2 ask for exactly two, so here zero or one operand is accepted and anything else
  // is rejected by CommandArguments.
  const CommandArguments args("help", aArgs, {}, {}, 0, 1);
  // No operand means the overview page, as for a plain "flk help" or "flk --help".
  if (args.operands().empty()) {
    std::cout << OverviewHelp();
    return;
  }
  // Only the first operand is looked at; the bounds above leave no second one.
  const std::optional<std::string_view> page = CommandHelp(args.operand(0));
  // Thrown as a usage error so main exits with status 2. Worked through main for "flk help foo":
  // the command is "help", so the hint names no command, and standard error gets: flk: help:
  // unknown command "foo" (see: flk help).
  if (!page) throw EUsageError("help: unknown command \"" + args.operand(0) + "\"");
  // Nothing is flushed here; main flushes standard output after the command returns and exits with
  // status 1 if the write failed, for example when the output is a closed pipe.
  std::cout << *page;
}

}  // namespace flk::client
