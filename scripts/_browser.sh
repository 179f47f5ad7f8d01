# shellcheck shell=bash
# Debian's Chromium for the tests of the web page in a browser. Source it
# after _common.sh; it defines functions, nothing more.

# Succeeds when the pytest command given (its interpreter, its environment,
# its arguments) selects a test that drives the browser, one of
# tests/test_web_page.py.
tolvenarch_needs_browser() {
    local listing
    # A verbosity of its own, after any -q or -v given: one node id a line.
    listing=$("$@" --collect-only --verbosity=-1 2>/dev/null) || true
    grep -q '^tests/test_web_page\.py::' <<<"$listing"
}

# Exports TOLVENARCH_CHROMIUM, the browser that the tests launch: the one it
# names already, else chromium on PATH, else Debian's chromium installed with
# apt-get. Playwright is never asked to fetch a browser of its own.
tolvenarch_ensure_chromium() {
    local found=${TOLVENARCH_CHROMIUM:-}
    if [[ -n $found ]]; then
        [[ -x $found ]] || tolvenarch_error "TOLVENARCH_CHROMIUM=$found is no program" || return 1
    elif ! found=$(command -v chromium); then
        tolvenarch_log "no Chromium for the browser tests: installing Debian's chromium"
        _tolvenarch_apt_install chromium && found=$(command -v chromium) ||
            tolvenarch_error "installing Chromium needs root and apt-get; install chromium" \
                "or set TOLVENARCH_CHROMIUM to a Chromium executable" || return 1
    fi
    export TOLVENARCH_CHROMIUM=$found
}
