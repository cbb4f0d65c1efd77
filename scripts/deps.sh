#!/usr/bin/env bash
# Builds the two libraries the tool-box calls, libcrypt and libtirpc, from
# the archive's own source packages for the targets the archive lacks:
# both for mips-linux-gnu (static for the test build, shared for the device
# form) and libtirpc without GSS-API for the host (its archive build needs
# the GSS-API libraries, which exist only shared, so the host executable
# could not link statically).
#
# Each library is built once per version and target into
#   $OMBRIX_DEPS_CACHE/NAME-VERSION-TARGET/{include,lib}
# (default /var/cache/ombrix-deps); a present, finished build is reused, so
# a fresh clone and CI pay for it once per machine. The sources come through
# apt from a private source list and state directory, so apt checks them
# against the archive's signed index while the machine's apt setup stays as
# it is.
#
#   deps.sh            build what is missing (the builds run in parallel)
#   deps.sh --prefix NAME TARGET   print where that build lives (TARGET
#                                  "host" for this machine's own)
set -euo pipefail

cache=${OMBRIX_DEPS_CACHE:-/var/cache/ombrix-deps}
xcrypt_version=4.4.33
xcrypt_source=libxcrypt=1:4.4.33-2
# The original tarball of this release's 1.3.3 is missing from the pool;
# the next release's 1.3.6 is there.
tirpc_version=1.3.6
tirpc_source=libtirpc=1.3.6+ds-1
tirpc_suite=trixie
# Three builds side by side, two jobs each.
jobs=${OMBRIX_DEPS_JOBS:-2}

host_triplet=$(gcc -dumpmachine)
prefix() { echo "$cache/$1-$2-$3"; }
if [ "${1:-}" = "--prefix" ]; then
    target=$3
    [ "$target" = host ] && target=$host_triplet
    case $2 in
        libxcrypt) prefix "$2" "$xcrypt_version" "$target" ;;
        libtirpc) prefix "$2" "$tirpc_version" "$target" ;;
        *) echo "deps.sh: unknown library $2" >&2; exit 2 ;;
    esac
    exit 0
fi

wanted=("libxcrypt $xcrypt_version mips-linux-gnu"
        "libtirpc $tirpc_version mips-linux-gnu"
        "libtirpc $tirpc_version $host_triplet")
todo=()
for w in "${wanted[@]}"; do
    read -r name version target <<<"$w"
    [ -e "$(prefix "$name" "$version" "$target")/.done" ] || todo+=("$w")
done
[ ${#todo[@]} -eq 0 ] && exit 0

work=$(mktemp -d /tmp/ombrix-deps.XXXXXX)
chmod 755 "$work"  # apt downloads as its own user
trap 'rm -rf "$work"' EXIT

# deb-src entries for the machine's own addresses of this release's archive
# (one-line and deb822 forms; other repositories carry no sources), plus the
# next release's suite of the main archive for libtirpc.
fetch_sources() {
    local apt=$work/apt rel
    rel=$(. /etc/os-release; echo "$VERSION_CODENAME")
    mkdir -p "$apt"/lists/partial "$apt"/cache/archives/partial "$apt"/parts "$work/src"
    : > "$apt/none.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk -v rel="$rel" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++
                                         if ($(i + 1) ~ "^" rel) { $1 = "deb-src"; print } }' "$f"
    done > "$apt/parts/ombrix.list"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk -v rel="$rel" 'BEGIN { RS = ""; FS = "\n" }
             { out = ""; ours = 0
               for (i = 1; i <= NF; i++) {
                 if ($i ~ /^#/) continue
                 if ($i ~ /^Types:/) $i = "Types: deb-src"
                 if ($i ~ "^Suites:.*[ \t]" rel) ours = 1
                 out = out $i "\n" }
               if (ours) print out }' "$f"
    done > "$apt/parts/ombrix.sources"
    # The main archive: the address that serves this release's own suite.
    local main_uri
    main_uri=$(cat "$apt/parts/ombrix.list" "$apt/parts/ombrix.sources" |
               awk -v rel="$rel" '
                 /^deb-src / { for (i = 2; i < NF; i++) if ($(i + 1) == rel && $i ~ /:\/\//) { print $i; exit } }
                 /^URIs:/ { uri = $2 }
                 /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == rel) { print uri; exit } }')
    [ -n "$main_uri" ] || { echo "deps.sh: no address of the $rel archive in the apt setup" >&2; exit 1; }
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
        "$main_uri" "$tirpc_suite" "$keyring" > "$apt/parts/next.sources"
    local opts=(-o "Dir::Etc::SourceList=$apt/none.list" -o "Dir::Etc::SourceParts=$apt/parts"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -qq)
    apt-get "${opts[@]}" update
    (cd "$work/src" && apt-get "${opts[@]}" source --download-only "$xcrypt_source" "$tirpc_source" \
        2> >(grep -v 'unsandboxed as root' >&2))
    (cd "$work/src" &&
     dpkg-source -q --no-check -x libxcrypt_*.dsc xcrypt >/dev/null &&
     dpkg-source -q --no-check -x libtirpc_*.dsc tirpc >/dev/null)
}

# build NAME VERSION TARGET: configure, make and install into the cache.
build() {
    local name=$1 version=$2 target=$3
    local dest tmp src log
    dest=$(prefix "$name" "$version" "$target")
    tmp=$dest.tmp.$$
    log=$work/$name-$target.log
    src=$work/build-$name-$target
    rm -rf "$tmp"
    mkdir -p "$tmp"
    case $name in
        libxcrypt) cp -a "$work/src/xcrypt" "$src" ;;
        libtirpc) cp -a "$work/src/tirpc" "$src" ;;
    esac
    # The host build is only linked into the static executable and the test
    # binaries: its archive alone, so a link by name cannot pick a shared one.
    local host=() cc=gcc shared=(--disable-shared)
    if [ "$target" != "$host_triplet" ]; then
        host=(--host="$target"); cc=$target-gcc; shared=(--enable-shared)
    fi
    {
        cd "$src"
        case $name in
            libxcrypt)
                ./autogen.sh
                CC=$cc CFLAGS="-Os" ./configure "${host[@]}" --prefix="$dest" --disable-werror \
                    "${shared[@]}" --enable-static --disable-obsolete-api \
                    --disable-xcrypt-compat-files --enable-hashes=all
                ;;
            libtirpc)
                CC=$cc CFLAGS="-Os" ./configure "${host[@]}" --prefix="$dest" --disable-gssapi \
                    "${shared[@]}" --enable-static --sysconfdir=/etc
                ;;
        esac
        make -j"$jobs"
        make install DESTDIR="$work/stage-$name-$target"
        mv "$work/stage-$name-$target$dest"/* "$tmp"/
    } > "$log" 2>&1 || { echo "deps.sh: building $name for $target failed:" >&2; tail -30 "$log" >&2; return 1; }
    touch "$tmp/.done"
    rm -rf "$dest"
    mv "$tmp" "$dest"
    echo "deps.sh: built $(basename "$dest")"
}

mkdir -p "$cache"
fetch_sources
pids=()
for w in "${todo[@]}"; do
    read -r name version target <<<"$w"
    build "$name" "$version" "$target" & pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
