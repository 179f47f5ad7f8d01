# shellcheck shell=bash
# Shared set-up for the scripts in this folder: finding CPython 3.12, the
# project's virtual environments, and a MySQL-protocol server for the tests.
# Source it from bash; it defines functions and TOLVENARCH_ROOT, nothing more.
#
# Every function returns non-zero with a message on standard error when it
# cannot do its job, so callers under `set -e` stop at the first failure.

TOLVENARCH_ROOT=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)

# The dedicated account that the tests use on a local server that these
# scripts manage (TOLVENARCH_TEST_ACCOUNT names another). Its password is
# random and kept in the user's configuration folder; the tests' databases
# all start with "tolvenarch_test_".
TOLVENARCH_TEST_ACCOUNT=${TOLVENARCH_TEST_ACCOUNT:-tolvenarch_test}
TOLVENARCH_TEST_DATABASES='tolvenarch\_test\_%'
# A password that is public (it stood in this file): an account that still
# has it is retired on the next run.
TOLVENARCH_TEST_PASSWORD_PUBLISHED=tolvenarch-test-only

tolvenarch_log() {
    printf '==> %s\n' "$*" >&2
}

tolvenarch_error() {
    printf 'error: %s\n' "$*" >&2
    return 1
}

_tolvenarch_is_root() {
    [[ $(id -u) -eq 0 ]]
}

# Runs apt-get non-interactively; the package lists are refreshed once per
# shell, before the first install.
_tolvenarch_apt_install() {
    _tolvenarch_is_root || return 1
    command -v apt-get >/dev/null 2>&1 || return 1
    if [[ -z ${_TOLVENARCH_APT_UPDATED:-} ]]; then
        tolvenarch_log "apt-get update"
        DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null >&2 || return 1
        _TOLVENARCH_APT_UPDATED=1
    fi
    tolvenarch_log "apt-get install $*"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" </dev/null >&2
}

# --- Python ------------------------------------------------------------------

# Prints the real executable of $1 when it is a working CPython 3.12 with the
# files needed to build extension modules; fails quietly otherwise.
_tolvenarch_check_python() {
    "$1" - <<'EOF' 2>/dev/null
import sys
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12):
    raise SystemExit(1)
print(sys.executable)
EOF
}

# The interpreter that the virtual environment $1 was made from, as its
# pyvenv.cfg names it; fails when there is none.
_tolvenarch_venv_base() {
    local home
    [[ -r $1/pyvenv.cfg ]] || return 1
    home=$(sed -n 's/^home *= *//p' "$1/pyvenv.cfg")
    [[ -n $home && -x $home/python3.12 ]] || return 1
    printf '%s\n' "$home/python3.12"
}

# Sets TOLVENARCH_PYTHON to a CPython 3.12 interpreter: $PYTHON if set, else
# python3.12 (or python3) on PATH if it really runs, else the one that .venv
# was made from, else a 3.12 known to pyenv. A pyenv shim may exist on PATH and still fail, so every candidate is
# run, not just found.
tolvenarch_find_python() {
    local found candidate version
    if [[ -n ${PYTHON:-} ]]; then
        found=$(_tolvenarch_check_python "$PYTHON") ||
            tolvenarch_error "PYTHON=$PYTHON is not a working CPython 3.12" || return 1
        TOLVENARCH_PYTHON=$found
        return 0
    fi
    for candidate in python3.12 python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            found=$(_tolvenarch_check_python "$candidate"); then
            TOLVENARCH_PYTHON=$found
            return 0
        fi
    done
    # A clone that is set up has one in its environment, also without pyenv.
    candidate=$(_tolvenarch_venv_base "$TOLVENARCH_ROOT/.venv") &&
        found=$(_tolvenarch_check_python "$candidate") && {
        TOLVENARCH_PYTHON=$found
        return 0
    }
    if command -v pyenv >/dev/null 2>&1; then
        while read -r version; do
            candidate=$(PYENV_VERSION=$version pyenv which python3.12 2>/dev/null) || continue
            if found=$(_tolvenarch_check_python "$candidate"); then
                TOLVENARCH_PYTHON=$found
                return 0
            fi
        done < <(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -t. -k3,3nr)
    fi
    tolvenarch_error "CPython 3.12 was not found. Install it with its venv and" \
        "development files (e.g. 'apt-get install python3.12 python3.12-venv" \
        "python3.12-dev' where the distribution has it, or 'pyenv install 3.12')," \
        "or set PYTHON to a python3.12 executable."
}

# --- virtual environments -----------------------------------------------------

# Prints a digest of what building the package in ROOT reads (src/, stubs/,
# CMakeLists.txt, pyproject.toml, constraints.txt: names and contents) and of
# the further arguments (the interpreter and the build settings).
#   _tolvenarch_build_stamp ROOT [SETTING...]
_tolvenarch_build_stamp() {
    local root=$1
    shift
    (
        cd -- "$root" || exit 1
        set -o pipefail
        {
            printf '%s\n' "$@"
            find src stubs -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
            sha256sum CMakeLists.txt pyproject.toml constraints.txt
        } | sha256sum | cut -d' ' -f1
    )
}

# Makes or reuses the project's virtual environment and (re)installs the
# package with its test, openai and web extras, pinned by constraints.txt.
#   tolvenarch_setup_venv             -> .venv, optimised build
#   tolvenarch_setup_venv --sanitize  -> .venv-sanitize, Debug build with
#                                        AddressSanitizer, UBSan, assertions
# Sets TOLVENARCH_VENV and TOLVENARCH_VENV_PYTHON. Needs TOLVENARCH_PYTHON
# (tolvenarch_find_python is called when it is unset).
tolvenarch_setup_venv() {
    local variant=release venv fresh=0 base
    case ${1:-} in
        "") ;;
        --sanitize) variant=sanitize ;;
        *) tolvenarch_error "tolvenarch_setup_venv: unknown option '$1'"; return 1 ;;
    esac
    if [[ -z ${TOLVENARCH_PYTHON:-} ]]; then
        tolvenarch_find_python || return 1
    fi
    if [[ $variant == sanitize ]]; then
        venv=$TOLVENARCH_ROOT/.venv-sanitize
    else
        venv=$TOLVENARCH_ROOT/.venv
    fi

    # Headers are needed to build; without them CMake's error is obscure.
    "$TOLVENARCH_PYTHON" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_config_var("INCLUDEPY"), "Python.h")))' ||
        tolvenarch_error "$TOLVENARCH_PYTHON has no Python.h: install the" \
            "interpreter's development files (e.g. python3.12-dev)" || return 1

    # Reuse the environment only if it still runs on the interpreter we found.
    base=$("$TOLVENARCH_PYTHON" -c 'import sys; print(sys.base_prefix)')
    if [[ ! -x $venv/bin/python ]] ||
        [[ $("$venv/bin/python" -c 'import sys; print(sys.base_prefix)' 2>/dev/null) != "$base" ]]; then
        tolvenarch_log "creating ${venv#"$TOLVENARCH_ROOT"/} with $TOLVENARCH_PYTHON"
        "$TOLVENARCH_PYTHON" -m venv --clear "$venv" >&2 ||
            tolvenarch_error "could not create $venv (on Debian and Ubuntu the" \
                "venv module comes with python3.12-venv)" || return 1
        fresh=1
    fi

    # A build directory of its own per interpreter and variant, so that an
    # optimised build never feeds the sanitizer one or the other way round.
    # A new environment starts from a clean one; otherwise CMake rebuilds
    # whatever changed.
    local build_dir="$TOLVENARCH_ROOT/build/pip-{wheel_tag}-$variant"
    if [[ $fresh -eq 1 ]]; then
        rm -rf "$TOLVENARCH_ROOT"/build/pip-*-"$variant"
    fi
    local -a settings=(
        --config-settings=build-dir="$build_dir"
        --config-settings=cmake.define.TOLVENARCH_WERROR=ON
    )
    if [[ $variant == sanitize ]]; then
        settings+=(
            --config-settings=cmake.build-type=Debug
            --config-settings=cmake.define.TOLVENARCH_SANITIZE=ON
            --config-settings=cmake.define.TOLVENARCH_ASSERTIONS=ON
        )
    fi

    # The package is rebuilt and reinstalled only when what its build reads
    # changed (or TOLVENARCH_REBUILD is set): the stamp is a digest of the
    # sources, the build files, the pinned versions and the build settings.
    # Any changed byte in them changes the digest, so a run never tests or
    # asks an outdated build. Each environment keeps a stamp of its own.
    local stamp_file=$venv/.tolvenarch-build-stamp stamp
    stamp=$(_tolvenarch_build_stamp "$TOLVENARCH_ROOT" "$base" "${settings[@]}") ||
        tolvenarch_error "could not read the build inputs under $TOLVENARCH_ROOT" || return 1
    if [[ -z ${TOLVENARCH_REBUILD:-} && -r $stamp_file && $(<"$stamp_file") == "$stamp" ]] &&
        "$venv/bin/python" -c 'import importlib.metadata as m; m.version("tolvenarch")' 2>/dev/null; then
        tolvenarch_log "tolvenarch in ${venv#"$TOLVENARCH_ROOT"/} is up to date with its sources"
    else
        rm -f -- "$stamp_file"
        # Dependencies already present at the pinned versions are left alone.
        # pip always rebuilds and reinstalls a project given as a directory.
        tolvenarch_log "installing tolvenarch[test,openai,web] into ${venv#"$TOLVENARCH_ROOT"/} ($variant build)"
        (
            cd -- "$TOLVENARCH_ROOT" &&
                "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
                    -c constraints.txt "${settings[@]}" ".[test,openai,web]" >&2
        ) || tolvenarch_error "installing the package into $venv failed" || return 1
        printf '%s\n' "$stamp" >"$stamp_file"
    fi
    # What the stamp was made of, for tolvenarch_venv_current.
    printf '%s\n' "$base" "${settings[@]}" >"$venv/.tolvenarch-build-settings"

    # shellcheck disable=SC2034 # for the callers
    TOLVENARCH_VENV=$venv
    TOLVENARCH_VENV_PYTHON=$venv/bin/python
}

# Succeeds, without starting Python, when .venv holds the optimised build of
# the current sources, made by tolvenarch_setup_venv with the settings it
# kept; sets TOLVENARCH_VENV and TOLVENARCH_VENV_PYTHON then. $PYTHON or
# TOLVENARCH_REBUILD always take the full check.
tolvenarch_venv_current() {
    local venv=$TOLVENARCH_ROOT/.venv stamp
    local -a settings
    [[ -z ${PYTHON:-}${TOLVENARCH_REBUILD:-} && -x $venv/bin/python ]] || return 1
    [[ -r $venv/.tolvenarch-build-stamp && -r $venv/.tolvenarch-build-settings ]] || return 1
    _tolvenarch_venv_base "$venv" >/dev/null || return 1
    mapfile -t settings <"$venv/.tolvenarch-build-settings"
    stamp=$(_tolvenarch_build_stamp "$TOLVENARCH_ROOT" "${settings[@]}") || return 1
    [[ $stamp == "$(<"$venv/.tolvenarch-build-stamp")" ]] || return 1
    tolvenarch_log "tolvenarch in .venv is up to date with its sources"
    # shellcheck disable=SC2034 # for the callers
    TOLVENARCH_VENV=$venv
    TOLVENARCH_VENV_PYTHON=$venv/bin/python
}

# --- MySQL server for the tests -------------------------------------------

_tolvenarch_port_open() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    timeout 3 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" 2>/dev/null
}

_tolvenarch_mysql_client() {
    command -v mariadb 2>/dev/null || command -v mysql 2>/dev/null
}

_tolvenarch_mysql_server() {
    local name
    for name in mariadbd mysqld; do
        if command -v "$name" >/dev/null 2>&1; then
            command -v "$name"
            return 0
        fi
        if [[ -x /usr/sbin/$name ]]; then
            printf '%s\n' "/usr/sbin/$name"
            return 0
        fi
    done
    return 1
}

# Logs in with the exported TOLVENARCH_MYSQL_* settings: through PyMySQL, the
# driver the tests use, when the virtual environment has it; else through the
# command-line client; else only the TCP port is checked. The password goes
# through the environment, never the command line.
_tolvenarch_mysql_login() {
    if [[ -n ${TOLVENARCH_VENV_PYTHON:-} ]] &&
        "$TOLVENARCH_VENV_PYTHON" -c 'import pymysql' 2>/dev/null; then
        "$TOLVENARCH_VENV_PYTHON" - <<'EOF'
import os, sys
import pymysql
try:
    pymysql.connect(
        host=os.environ["TOLVENARCH_MYSQL_HOST"],
        port=int(os.environ["TOLVENARCH_MYSQL_PORT"]),
        user=os.environ["TOLVENARCH_MYSQL_USER"],
        password=os.environ["TOLVENARCH_MYSQL_PASSWORD"],
        connect_timeout=10,
        read_timeout=10,
    ).close()
except pymysql.err.MySQLError as exc:
    print(f"login failed: {exc}", file=sys.stderr)
    sys.exit(1)
except KeyboardInterrupt:  # the calling script says so, once
    sys.exit(130)
EOF
        return
    fi
    local client
    if client=$(_tolvenarch_mysql_client); then
        MYSQL_PWD=$TOLVENARCH_MYSQL_PASSWORD "$client" --protocol=TCP \
            -h "$TOLVENARCH_MYSQL_HOST" -P "$TOLVENARCH_MYSQL_PORT" \
            -u "$TOLVENARCH_MYSQL_USER" -e 'SELECT 1' </dev/null >/dev/null
        return
    fi
    _tolvenarch_port_open "$TOLVENARCH_MYSQL_HOST" "$TOLVENARCH_MYSQL_PORT"
}

# One setting of the server (pid-file, datadir), from its own configuration.
_tolvenarch_mysql_setting() {
    local server=$1 name=$2 default=$3 value
    value=$("$server" --verbose --help 2>/dev/null |
        awk -v n="$name" '$1 == n && NF == 2 && $2 !~ /^\(/ { print $2; exit }')
    printf '%s\n' "${value:-$default}"
}

_tolvenarch_show_logs() {
    local file
    for file in "$@"; do
        if [[ -n $file && -s $file ]]; then
            printf -- '--- last lines of %s ---\n' "$file" >&2
            tail -n 30 -- "$file" >&2 || true
        fi
    done
}

# Starts the installed server in the background (there is no init system to
# ask) and waits until it accepts connections on 127.0.0.1:3306.
_tolvenarch_start_mysql() {
    local server pidfile datadir errlog pid="" log waited=0 limit=${TOLVENARCH_MYSQL_WAIT:-90}
    server=$(_tolvenarch_mysql_server) || return 1
    pidfile=$(_tolvenarch_mysql_setting "$server" pid-file /run/mysqld/mysqld.pid)
    datadir=$(_tolvenarch_mysql_setting "$server" datadir /var/lib/mysql)
    errlog=$(_tolvenarch_mysql_setting "$server" log-error "")
    log=$TOLVENARCH_ROOT/build/mysql-server.log

    local running=""
    if [[ -r $pidfile ]]; then
        running=$(cat -- "$pidfile")
        # A stale pid file may name a process that is no server.
        case $(cat -- "/proc/$running/comm" 2>/dev/null) in
            mariadbd | mysqld) ;;
            *) running="" ;;
        esac
    fi
    if [[ -n $running ]]; then
        tolvenarch_log "the MySQL server is starting (pid $running); waiting for it"
    else
        _tolvenarch_is_root || tolvenarch_error "the MySQL server ($server) is not" \
            "running and starting it needs root; start it, or point" \
            "TOLVENARCH_MYSQL_HOST at a running server" || return 1
        # The socket and pid file live here; a tmpfs /run loses it at boot.
        install -d -o mysql -g mysql -m 0755 /run/mysqld "$(dirname -- "$pidfile")" || return 1
        mkdir -p "$TOLVENARCH_ROOT/build"
        if [[ ! -d $datadir/mysql ]]; then
            tolvenarch_log "initialising the data directory $datadir"
            local install_db
            install_db=$(command -v mariadb-install-db || command -v mysql_install_db) ||
                tolvenarch_error "no mariadb-install-db to initialise $datadir" || return 1
            "$install_db" --user=mysql --datadir="$datadir" >>"$log" 2>&1 ||
                tolvenarch_error "initialising $datadir failed; see $log" || return 1
        fi
        tolvenarch_log "starting $server (log: ${log#"$TOLVENARCH_ROOT"/})"
        setsid "$server" --user=mysql </dev/null >>"$log" 2>&1 &
        pid=$!
    fi

    until _tolvenarch_port_open 127.0.0.1 3306; do
        if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
            _tolvenarch_show_logs "$log" "$errlog"
            tolvenarch_error "the MySQL server exited during start-up"
            return 1
        fi
        if ((waited >= limit)); then
            _tolvenarch_show_logs "$log" "$errlog"
            tolvenarch_error "the MySQL server did not accept connections on" \
                "127.0.0.1:3306 within ${limit}s"
            return 1
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

# Runs the SQL on standard input as the server's root: over the local socket
# first, where a fresh Debian install lets the system's root in; then over
# TCP with an empty password. Quiet on failure; the caller says what failed.
_tolvenarch_root_sql() {
    local client sql
    client=$(_tolvenarch_mysql_client) || return 1
    sql=$(cat)
    printf '%s\n' "$sql" | "$client" --protocol=SOCKET -uroot -N 2>/dev/null ||
        printf '%s\n' "$sql" | MYSQL_PWD='' "$client" --protocol=TCP -h 127.0.0.1 -P 3306 -uroot -N 2>/dev/null
}

# The local server's socket, when one of the usual places has it.
tolvenarch_local_socket() {
    local path
    for path in ${TOLVENARCH_MYSQL_SOCKET:-} /run/mysqld/mysqld.sock /var/run/mysqld/mysqld.sock \
        /var/lib/mysql/mysql.sock /tmp/mysql.sock; do
        if [[ -S $path ]]; then
            printf '%s\n' "$path"
            return 0
        fi
    done
    return 1
}

# The test account's password: the one kept in the user's configuration
# folder, or a new random one kept there (readable by the user only).
_tolvenarch_test_password() {
    local dir=${XDG_CONFIG_HOME:-$HOME/.config}/tolvenarch file password
    file=$dir/test-account-password
    if [[ ! -s $file ]]; then
        mkdir -p -m 700 -- "$dir" || return 1
        password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_') || return 1
        # noclobber: a file that another run made meanwhile wins.
        (umask 077 && set -o noclobber && printf '%s\n' "$password" >"$file") 2>/dev/null || true
    fi
    password=$(<"$file") && [[ -n $password ]] ||
        tolvenarch_error "cannot read the test account's password from $file" || return 1
    printf '%s\n' "$password"
}

# Whether an account of the test account's name logs in with the password
# that is public, over TCP or over the local socket.
_tolvenarch_test_account_published() {
    local client socket
    client=$(_tolvenarch_mysql_client) || return 1
    MYSQL_PWD=$TOLVENARCH_TEST_PASSWORD_PUBLISHED "$client" --protocol=TCP -h 127.0.0.1 -P 3306 \
        -u "$TOLVENARCH_TEST_ACCOUNT" -e 'SELECT 1' </dev/null >/dev/null 2>&1 && return 0
    socket=$(tolvenarch_local_socket) || return 1
    MYSQL_PWD=$TOLVENARCH_TEST_PASSWORD_PUBLISHED "$client" --protocol=SOCKET -S "$socket" \
        -u "$TOLVENARCH_TEST_ACCOUNT" -e 'SELECT 1' </dev/null >/dev/null 2>&1
}

# Drops the test account, at every host, when it still has the password that
# is public; scripts/test makes it again with a private one.
tolvenarch_retire_published_test_account() {
    local drops
    _tolvenarch_test_account_published || return 0
    tolvenarch_log "the account '$TOLVENARCH_TEST_ACCOUNT' has a password that is public; dropping it"
    drops=$(printf '%s\n' "SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host), ';')" \
        "FROM mysql.user WHERE User = '$TOLVENARCH_TEST_ACCOUNT';" | _tolvenarch_root_sql) &&
        [[ -n $drops ]] && printf '%s\n' "$drops" | _tolvenarch_root_sql >/dev/null ||
        tolvenarch_error "could not drop the account '$TOLVENARCH_TEST_ACCOUNT' as the server's" \
            "root; drop it yourself, its password is public"
}

# Creates (or refreshes) the dedicated test account as the server's root,
# with the password given and only the rights that the suite needs:
#   - everything on its own databases (named tolvenarch_test_...), with the
#     right to grant it, for the accounts that the tests make there;
#   - CREATE USER, to make and drop those accounts;
#   - SELECT on the mysql system database, which SHOW GRANTS FOR another
#     account needs: the demo's loader reads an account's rights before it
#     changes that account, and the tests list the hosts of an account.
# Whatever it held before is revoked first.
_tolvenarch_create_test_account() {
    local client password=$1 sql="" host account
    client=$(_tolvenarch_mysql_client) || {
        _tolvenarch_apt_install mariadb-client && client=$(_tolvenarch_mysql_client)
    } || tolvenarch_error "no mariadb or mysql command-line client to create the" \
        "test account; install mariadb-client" || return 1

    # Quote for an SQL string literal.
    password=${password//\\/\\\\}
    password=${password//\'/\'\'}
    for host in 127.0.0.1 localhost ::1; do
        account="'$TOLVENARCH_TEST_ACCOUNT'@'$host'"
        sql+="CREATE USER IF NOT EXISTS $account IDENTIFIED BY '$password';"
        sql+="ALTER USER $account IDENTIFIED BY '$password';"
        sql+="REVOKE ALL PRIVILEGES, GRANT OPTION FROM $account;"
        sql+="GRANT ALL PRIVILEGES ON \`$TOLVENARCH_TEST_DATABASES\`.* TO $account WITH GRANT OPTION;"
        sql+="GRANT CREATE USER ON *.* TO $account;"
        sql+="GRANT SELECT ON mysql.* TO $account;"
    done

    # The SQL goes on standard input so that the password stays off the
    # process list.
    printf '%s\n' "$sql" | _tolvenarch_root_sql >/dev/null && return 0
    tolvenarch_error "could not create the test account '$TOLVENARCH_TEST_ACCOUNT' as" \
        "the server's root (neither over the local socket nor over TCP without a" \
        "password). Point the tests at an account of yours with" \
        "TOLVENARCH_MYSQL_HOST, TOLVENARCH_MYSQL_PORT, TOLVENARCH_MYSQL_USER and" \
        "TOLVENARCH_MYSQL_PASSWORD."
}

# Makes sure that the local MySQL-protocol server listens on 127.0.0.1:3306:
# MariaDB is installed with apt-get if missing, and started if not running.
tolvenarch_ensure_local_server() {
    _tolvenarch_port_open 127.0.0.1 3306 && return 0
    if ! _tolvenarch_mysql_server >/dev/null; then
        tolvenarch_log "no MySQL server on 127.0.0.1:3306 and none installed: installing MariaDB"
        # Without an init system the package's own attempt to start the
        # server may fail and fail the install; the binaries are what
        # count here, the server is started below.
        _tolvenarch_apt_install mariadb-server mariadb-client ||
            _tolvenarch_mysql_server >/dev/null ||
            tolvenarch_error "installing MariaDB needs root and apt-get; install a" \
                "MySQL-protocol server yourself or point TOLVENARCH_MYSQL_HOST at one" || return 1
    fi
    # The package's own scripts may have started it already.
    _tolvenarch_port_open 127.0.0.1 3306 || _tolvenarch_start_mysql
}

# True when TOLVENARCH_MYSQL_HOST, _PORT or _USER names a server and account
# of the user's own, which the scripts use as given and never change.
tolvenarch_mysql_given() {
    [[ -n ${TOLVENARCH_MYSQL_HOST:-}${TOLVENARCH_MYSQL_PORT:-}${TOLVENARCH_MYSQL_USER:-} ]]
}

# Makes sure that a MySQL-protocol server is reachable for the tests and
# exports TOLVENARCH_MYSQL_HOST, _PORT, _USER and _PASSWORD, which the tests
# read.
#
# With TOLVENARCH_MYSQL_HOST, _PORT or _USER set, that server and account are
# used as given (defaults 127.0.0.1, 3306, root, empty password) and only
# checked. Otherwise the local server on 127.0.0.1:3306 is ours to manage
# (tolvenarch_ensure_local_server), and the dedicated test account is made
# for the tests, with the password TOLVENARCH_MYSQL_PASSWORD if set, else the
# random one kept in the user's configuration folder.
tolvenarch_ensure_mysql() {
    if tolvenarch_mysql_given; then
        export TOLVENARCH_MYSQL_HOST=${TOLVENARCH_MYSQL_HOST:-127.0.0.1}
        export TOLVENARCH_MYSQL_PORT=${TOLVENARCH_MYSQL_PORT:-3306}
        export TOLVENARCH_MYSQL_USER=${TOLVENARCH_MYSQL_USER:-root}
        export TOLVENARCH_MYSQL_PASSWORD=${TOLVENARCH_MYSQL_PASSWORD:-}
        local where="$TOLVENARCH_MYSQL_USER@$TOLVENARCH_MYSQL_HOST:$TOLVENARCH_MYSQL_PORT"
        tolvenarch_log "using the MySQL server given: $where"
        _tolvenarch_port_open "$TOLVENARCH_MYSQL_HOST" "$TOLVENARCH_MYSQL_PORT" ||
            tolvenarch_error "nothing accepts connections at" \
                "$TOLVENARCH_MYSQL_HOST:$TOLVENARCH_MYSQL_PORT (from TOLVENARCH_MYSQL_*)" || return 1
        _tolvenarch_mysql_login ||
            tolvenarch_error "cannot log in to $where with TOLVENARCH_MYSQL_PASSWORD" || return 1
        return 0
    fi

    local password
    if [[ -n ${TOLVENARCH_MYSQL_PASSWORD:-} ]]; then
        password=$TOLVENARCH_MYSQL_PASSWORD
    else
        password=$(_tolvenarch_test_password) || return 1
    fi
    tolvenarch_ensure_local_server || return 1
    tolvenarch_log "preparing the test account '$TOLVENARCH_TEST_ACCOUNT' on 127.0.0.1:3306"
    _tolvenarch_create_test_account "$password" || return 1
    export TOLVENARCH_MYSQL_HOST=127.0.0.1
    export TOLVENARCH_MYSQL_PORT=3306
    export TOLVENARCH_MYSQL_USER=$TOLVENARCH_TEST_ACCOUNT
    export TOLVENARCH_MYSQL_PASSWORD=$password
    _tolvenarch_mysql_login ||
        tolvenarch_error "the test account cannot log in to 127.0.0.1:3306" || return 1
}
