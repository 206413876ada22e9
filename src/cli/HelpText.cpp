#include "cli/HelpText.h"

#include <iostream>

#include "cli/Commands.h"

namespace flk::client {

namespace {

constexpr std::string_view kOverview = R"~(NAME
    flk - browse, copy, verify and mirror files on a Ferrolink server

SYNOPSIS
    flk [OPTIONS] COMMAND [ARGUMENTS]
    flk help [COMMAND]

DESCRIPTION
    flk talks to a Ferrolink service (flkd) over its encrypted channel. Remote
    paths are the server's own paths, such as /srv/data/report.pdf.

OPTIONS
    --host HOST          the server (default: localhost)
    --port PORT          its service port (default: 8080)
    --key-file FILE      read the secure key from FILE (default: FLK_KEY, else
                         the built-in default key)
    --password-file FILE read the password from the first line of FILE (it
                         takes precedence over FLK_PASSWORD)
    --user NAME          the user name, for servers that check logons with a
                         management service
    --json               print machine-readable results (JSON)
    --no-channel         move files in parts over the service port even where
                         the server offers its TCP transfer channel
    -h, --help           show this page or the page of the command

    Without FLK_PASSWORD or --password-file, flk logs on with an empty
    password and, when that is refused and a terminal is present, asks for
    the password without echo. A password is never taken from the command
    line, where other users could read it.

COMMANDS
    discover [ADDRESS]   find servers on the local network
    info                 version, platform, transfer port, login method
    ls [-l] [-a] [PATH]  list a folder
    stat PATH            details of a file or folder
    get REMOTE [LOCAL]   copy a file from the server
    put LOCAL REMOTE     copy a file to the server
    rm PATH              delete a file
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
    mirror [--pull] [--checksum] [--delete] [--dry-run] [--no-batches]
           LOCAL_DIR REMOTE_DIR
                         bring a folder tree up to date
    help [COMMAND]       this manual

ENVIRONMENT
    FLK_KEY              the secure key (when --key-file is not given)
    FLK_PASSWORD         the password
    FLK_NEW_PASSWORD     the new password of "settings set --new-password"

EXIT STATUS
    0  success
    1  the operation failed (on the server, on the network or locally); a
       one-line message on standard error says what failed and where
    2  the command line is wrong

EXAMPLES
    flk --host nas info
    FLK_PASSWORD=secret flk --host nas get /srv/data/report.pdf
    flk --host nas mirror --delete ~/photos /srv/backup/photos
)~";

struct Page {
  std::string_view command;
  std::string_view text;
};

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
    flk ls [-l] [-a] [PATH]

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
    flk get - copy a file from the server

SYNOPSIS
    flk get REMOTE [LOCAL]

DESCRIPTION
    Copies the server's file REMOTE to LOCAL (default: its name in the
    current folder; into LOCAL when LOCAL is a folder). The copy is written
    to a temporary file beside LOCAL and renamed over it only when complete,
    so a failed or interrupted copy leaves LOCAL as it was. The copy gets
    the modification time of REMOTE.

    Large files travel on the server's TCP transfer channel; small files,
    and every file when the channel cannot be used, travel in parts, several
    at once, each checked against its digest. A progress bar is shown on a
    terminal.
)~"},
    {"put", R"~(NAME
    flk put - copy a file to the server

SYNOPSIS
    flk put LOCAL REMOTE

DESCRIPTION
    Copies the local file LOCAL to REMOTE on the server (into REMOTE when it
    is a folder there). The data goes to a temporary name beside REMOTE,
    which the server renames over REMOTE only when everything arrived, so a
    failed or interrupted copy leaves REMOTE as it was; the temporary file
    is deleted (at the latest when the service stops). The copy gets the
    modification time of LOCAL. Paths as for get.
)~"},
    {"rm", R"~(NAME
    flk rm - delete a file on the server

SYNOPSIS
    flk rm PATH

DESCRIPTION
    Deletes the file PATH. Folders are deleted with rmdir.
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
    flk mirror [--pull] [--checksum] [--delete] [--dry-run] [--no-batches]
               LOCAL_DIR REMOTE_DIR

DESCRIPTION
    Makes REMOTE_DIR on the server match LOCAL_DIR (with --pull, LOCAL_DIR
    match REMOTE_DIR): creates missing folders and copies files that are
    new or whose size or modification time differ, as put and get do. A
    second run on an unchanged tree copies nothing. Symbolic links and
    special files are skipped. An entry that is a file on one side and a
    folder on the other is reported and left alone.

    Where the server offers it, files of up to 1 MiB travel many to a
    request; each is still stored whole or not at all, with its
    modification time. Larger files are copied one by one, as put and get
    copy them.

OPTIONS
    --pull       copy from the server to this machine
    --checksum   compare files of equal size by their SHA-256 instead of
                 their modification time
    --delete     remove from the target what the source no longer has
    --dry-run    show what would be done, change nothing
    --no-batches copy every file on its own, even where the server offers
                 to take or send many small files in one request
)~"},
    {"help", R"~(NAME
    flk help - this manual

SYNOPSIS
    flk help [COMMAND]
)~"},
};

}  // namespace

std::string_view OverviewHelp() { return kOverview; }

std::optional<std::string_view> CommandHelp(std::string_view aCommand) {
  for (const Page& page : kPages) {
    if (page.command == aCommand) return page.text;
  }
  return std::nullopt;
}

void RunHelp(CommandContext&, const std::vector<std::string>& aArgs) {
  const CommandArguments args("help", aArgs, {}, {}, 0, 1);
  if (args.operands().empty()) {
    std::cout << OverviewHelp();
    return;
  }
  const std::optional<std::string_view> page = CommandHelp(args.operand(0));
  if (!page) throw EUsageError("help: unknown command \"" + args.operand(0) + "\"");
  std::cout << *page;
}

}  // namespace flk::client
