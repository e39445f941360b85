#!/usr/bin/env bash
# The Debian packages, checked from the outside: built by cpack from this
# build folder, taken apart with dpkg-deb, linted, their maintainer scripts
# run against a scratch root, and the play service run from the unpacked
# package under socket activation. Run by ctest, one step per test:
#   package_test.sh BUILD_DIR SOURCE_DIR STEP
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
step=$3
work=$build/package-test
debs=$work/debs
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
play_host=$(sed -n 's/^KADA_PLAY_HOST:STRING=//p' "$build/CMakeCache.txt")
program_deb=$debs/kada-vod_${version}_${arch}.deb
service_deb=$debs/kada-vod-service_${version}_${arch}.deb
failures=0
# Each step but the build keeps what it writes in a folder of its own, so
# steps that ctest runs side by side never read each other's files.
scratch=$work/step-$step

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
	local what=$1
	shift
	if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
finish() {
	if [ "$failures" -ne 0 ]; then
		echo "$failures check(s) failed" >&2
		exit 1
	fi
}

build_packages() {
	rm -rf "$work"
	mkdir -p "$debs"
	(cd "$build" && cpack -G DEB -B "$debs") >"$work/cpack.log" 2>&1 || {
		cat "$work/cpack.log"
		exit 1
	}
	rm -rf "$debs/_CPack_Packages"
	ls -l "$debs"
	for deb in "$program_deb" "$service_deb"; do
		[ -f "$deb" ] || { echo "missing $deb" >&2; ls "$debs" >&2; exit 1; }
		local name
		name=$(dpkg-deb --field "$deb" Package)
		dpkg-deb -x "$deb" "$work/root-$name"
		dpkg-deb -e "$deb" "$work/control-$name"
	done
}

# Regular files and links of a package, one path a line, sorted.
files_of() {
	dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
}

contents() {
	local expected
	expected=$(sort <<-LIST
	./usr/bin/kada-vod
	./usr/lib/kada-vod/web-extension/libkada-web-extension.so
	./usr/share/applications/kada-vod.desktop
	./usr/share/doc/kada-vod/changelog.gz
	./usr/share/doc/kada-vod/copyright
	./usr/share/icons/hicolor/128x128/apps/kada-vod.png
	./usr/share/icons/hicolor/32x32/apps/kada-vod.png
	./usr/share/icons/hicolor/64x64/apps/kada-vod.png
	./usr/share/man/man1/kada-vod.1.gz
	LIST
	)
	check "kada-vod holds exactly its files" [ "$(files_of "$program_deb")" = "$expected" ]
	diff <(echo "$expected") <(files_of "$program_deb") || true
	expected=$(sort <<-LIST
	./usr/bin/kada-vod-service
	./usr/lib/systemd/user/kada-vod-service.service
	./usr/lib/systemd/user/kada-vod-service.socket
	./usr/share/doc/kada-vod-service/changelog.gz
	./usr/share/doc/kada-vod-service/copyright
	./usr/share/kada-vod-service/media/sample.ogv
	./usr/share/kada-vod-service/media/sample.webm
	./usr/share/man/man1/kada-vod-service.1.gz
	LIST
	)
	check "kada-vod-service holds exactly its files" [ "$(files_of "$service_deb")" = "$expected" ]
	diff <(echo "$expected") <(files_of "$service_deb") || true

	for deb in "$program_deb" "$service_deb"; do
		check "$(basename "$deb"): every entry owned by root" \
			[ -z "$(dpkg-deb --contents "$deb" | awk '$2 != "root/root"')" ]
		check "$(basename "$deb"): the program is executable by all" \
			[ -n "$(dpkg-deb --contents "$deb" | awk '$6 ~ /^\.\/usr\/bin\// && $1 == "-rwxr-xr-x"')" ]
	done
	cmp -s "$work/root-kada-vod-service/usr/share/kada-vod-service/media/sample.webm" \
		"$source_dir/service/media/sample.webm" || fail "packaged sample.webm differs from the source"
	check "the icons are PNG images of their folder's size" icons_have_their_size

	local unit_dir=$work/root-kada-vod-service/usr/lib/systemd/user
	local listen
	listen=$(socket_address)
	check "the socket listens on $listen" grep -qx "ListenStream=$listen" "$unit_dir/kada-vod-service.socket"
	check "the socket is wanted by sockets.target" grep -qx "WantedBy=sockets.target" "$unit_dir/kada-vod-service.socket"
	check "the service runs the installed program" \
		grep -qx "ExecStart=/usr/bin/kada-vod-service" "$unit_dir/kada-vod-service.service"
	check "the desktop entry starts kada-vod" \
		grep -qx "Exec=kada-vod" "$work/root-kada-vod/usr/share/applications/kada-vod.desktop"
	check "the manual page names the skin files, the browser data and the exit codes" man_page_says

	# No path of the machine that built the packages, in any file.
	local text_dir=$scratch/uncompressed
	rm -rf "$text_dir"
	mkdir -p "$text_dir"
	find "$work/root-kada-vod" "$work/root-kada-vod-service" -name '*.gz' | while read -r gz; do
		gzip -dc "$gz" >"$text_dir/$(basename "$gz" .gz).$RANDOM"
	done
	for path in "$build" "$source_dir"; do
		local hits
		hits=$(grep -rlaF "$path" "$work/root-kada-vod" "$work/root-kada-vod-service" "$text_dir" || true)
		check "no file holds $path" [ -z "$hits" ]
		[ -z "$hits" ] || echo "$hits" >&2
	done
	finish
}

# Where the socket should listen: the play host when it is on loopback.
socket_address() {
	case "$play_host" in
	127.*:*) echo "$play_host" ;;
	127.*) echo "$play_host:80" ;;
	localhost:*) echo "127.0.0.1:${play_host#localhost:}" ;;
	localhost) echo 127.0.0.1:80 ;;
	*) echo 127.0.0.1:8765 ;;
	esac
}

icons_have_their_size() {
	local size
	for size in 32 64 128; do
		file "$work/root-kada-vod/usr/share/icons/hicolor/${size}x${size}/apps/kada-vod.png" |
			grep -q "PNG image data, $size x $size" || return 1
	done
}

man_page_says() {
	local text
	text=$(gzip -dc "$work/root-kada-vod/usr/share/man/man1/kada-vod.1.gz")
	grep -qF 'SkinH_EL.dll' <<<"$text" && grep -qF 'aero.she' <<<"$text" &&
		grep -qF '.local/share/kada-vod' <<<"$text" && grep -qF '.cache/kada-vod' <<<"$text" &&
		grep -qF '255' <<<"$text" && grep -qF "$play_host" <<<"$text"
}

field() { dpkg-deb --field "$1" "$2"; }
# Whether a relation field (Depends, Recommends) names a package, as one
# choice or as one of alternatives.
names() { tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/[ (].*//' | grep -qxF "$2"; }

metadata() {
	check "kada-vod: name, version, architecture" \
		[ "$(field "$program_deb" Package)/$(field "$program_deb" Version)/$(field "$program_deb" Architecture)" = "kada-vod/$version/$arch" ]
	check "kada-vod-service: name, version, architecture" \
		[ "$(field "$service_deb" Package)/$(field "$service_deb" Version)/$(field "$service_deb" Architecture)" = "kada-vod-service/$version/$arch" ]
	check "kada-vod: section video" [ "$(field "$program_deb" Section)" = video ]
	check "kada-vod-service: section video" [ "$(field "$service_deb" Section)" = video ]
	local depends
	depends=$(field "$program_deb" Depends)
	echo "kada-vod Depends: $depends"
	for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libx11-6 libfontconfig1 libglib2.0-0 libstdc++6; do
		check "kada-vod depends on $lib" names "$depends" "$lib"
	done
	depends=$(field "$service_deb" Depends)
	echo "kada-vod-service Depends: $depends"
	for lib in libc6 libsoup-3.0-0 libglib2.0-0 libstdc++6; do
		check "kada-vod-service depends on $lib" names "$depends" "$lib"
	done
	check "kada-vod-service needs no GUI library" [ -z "$(grep -oE 'libgtk|libwebkit' <<<"$depends" || true)" ]
	local recommends
	recommends=$(field "$program_deb" Recommends)
	local on_loopback=no
	case "$play_host" in 127.* | localhost | localhost:*) on_loopback=yes ;; esac
	check "kada-vod recommends a sans CJK face for the pages" names "$recommends" fonts-wqy-microhei
	check "kada-vod recommends GStreamer's HLS demuxer" names "$recommends" gstreamer1.0-plugins-bad
	if [ "$on_loopback" = yes ]; then
		check "kada-vod recommends kada-vod-service" names "$recommends" kada-vod-service
	else
		check "kada-vod does not recommend kada-vod-service" ! names "$recommends" kada-vod-service
	fi
	check "kada-vod has no maintainer scripts" \
		[ "$(ls "$work/control-kada-vod" | sort | tr '\n' ' ')" = "control md5sums " ]
	check "kada-vod-service has postinst, prerm and postrm, executable" \
		[ "$(find "$work/control-kada-vod-service" -perm 0755 -type f -printf '%f\n' | sort | tr '\n' ' ')" = "postinst postrm prerm " ]
	finish
}

run_lintian() {
	local deb out status
	for deb in "$program_deb" "$service_deb"; do
		status=0
		out=$(lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" 2>&1) || status=$?
		echo "== lintian $(basename "$deb") (status $status)"
		echo "$out"
		check "lintian finds no error and no warning in $(basename "$deb")" [ "$status" -eq 0 ]
		check "lintian reports no E: line for $(basename "$deb")" [ -z "$(grep '^E:' <<<"$out" || true)" ]
	done
	finish
}

# Neither a file nor a link, dangling or not: `[ ! -e ]` alone follows the
# absolute links the scripts make into this machine's own /usr/lib.
no_file() { [ ! -L "$1" ] && [ ! -e "$1" ]; }

# The maintainer scripts against a scratch root (DPKG_ROOT), which
# deb-systemd-helper honours: nothing of this machine is touched.
maintainer_scripts() {
	local root=$scratch/dpkg-root scripts=$work/control-kada-vod-service
	local link=$root/etc/systemd/user/sockets.target.wants/kada-vod-service.socket
	rm -rf "$root"
	dpkg-deb -x "$service_deb" "$root"
	run_script() {
		DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=kada-vod-service DPKG_MAINTSCRIPT_NAME=$1 \
			sh -e "$scripts/$1" "${@:2}"
	}
	check "postinst configure succeeds" run_script postinst configure
	check "a first installation enables the socket for every user" \
		[ "$(readlink "$link")" = /usr/lib/systemd/user/kada-vod-service.socket ]
	rm "$link"  # what `systemctl --global disable` does
	check "postinst of an upgrade succeeds" run_script postinst configure "$version"
	check "an upgrade keeps the socket disabled once the administrator disabled it" no_file "$link"
	ln -s /usr/lib/systemd/user/kada-vod-service.socket "$link"
	check "prerm remove succeeds" run_script prerm remove
	check "postrm remove succeeds" run_script postrm remove
	check "postrm purge succeeds" run_script postrm purge
	check "purge drops the enablement" no_file "$link"
	check "purge leaves no record behind" [ -z "$(ls -A "$root/var/lib/systemd" 2>/dev/null || true)" ]
	finish
}

# --- The play service under socket activation --------------------------------

service_exe() { echo "$work/root-kada-vod-service/usr/bin/kada-vod-service"; }
activator_pid=""
# The activator runs in a process group of its own, so that stopping it
# takes everything it started: the relauncher would otherwise start a new
# activator as the service ends and leave it behind.
stop_activator() {
	if [ -n "$activator_pid" ]; then
		local group
		group=$(ps -o pgid= -p "$activator_pid" | tr -d ' ')
		if [ -n "$group" ] && [ "$group" != "$(ps -o pgid= -p $$ | tr -d ' ')" ]; then
			kill -KILL -- "-$group" 2>/dev/null || true
		else
			kill -KILL "$activator_pid" 2>/dev/null || true
		fi
		wait "$activator_pid" 2>/dev/null || true
		activator_pid=""
	fi
}
trap stop_activator EXIT

# Starts systemd-socket-activate on a free loopback port with the given
# command; sets $port and $activator_pid.
start_activator() {
	local tries
	for tries in 1 2 3 4 5 6 7 8; do
		port=$((20000 + RANDOM % 30000))
		: >"$scratch/activator.err"
		setsid systemd-socket-activate -l "127.0.0.1:$port" "$@" >>"$scratch/service.out" 2>>"$scratch/activator.err" &
		activator_pid=$!
		local waited
		for waited in $(seq 50); do
			grep -q "Listening on" "$scratch/activator.err" && return 0
			kill -0 "$activator_pid" 2>/dev/null || break
			sleep 0.1
		done
		stop_activator
	done
	echo "systemd-socket-activate did not start" >&2
	cat "$scratch/activator.err" >&2
	exit 1
}

starts() { grep -c '^listening on' "$scratch/service.out" || true; }
exits() { grep -c '^exited' "$scratch/relaunch.record" 2>/dev/null || true; }
exited_since() { [ "$(exits)" -gt "$1" ]; }
wait_for() {  # wait_for SECONDS COMMAND...
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		[ "$SECONDS" -lt "$deadline" ] || return 1
		sleep 0.2
	done
}

# curl's status code and the body, for a path of the service.
get() {
	curl -sS -o "$scratch/body" -w '%{http_code}' --max-time 20 "${@:2}" "http://127.0.0.1:$port$1"
}

socket_activation() {
	local idle=5
	: >"$scratch/service.out"
	: >"$scratch/relaunch.record"
	start_activator sh "$source_dir/packaging/tests/relaunch.sh" "$scratch/relaunch.record" "$(service_exe)" --idle-exit "$idle" --log "$scratch/requests.log"
	# Nothing to wait for: this checks that no start happens, so it gives an
	# eager start a moment to show before looking.
	sleep 0.5
	check "nothing runs before the first connection" [ "$(starts)" -eq 0 ]

	check "the welcome page answers" [ "$(get /img/1.html)" = 200 ]
	check "the welcome page offers the sample on the socket's address" \
		grep -qF "http://127.0.0.1:$port/media/sample.webm" "$scratch/body"
	check "the service was started once" [ "$(starts)" -eq 1 ]
	check "the play page answers" [ "$(get "/play.php?str=http://127.0.0.1:$port/media/sample.webm")" = 200 ]
	check "the play page plays the link" grep -qF "<video src=\"http://127.0.0.1:$port/media/sample.webm\"" "$scratch/body"
	local sample=$work/root-kada-vod-service/usr/share/kada-vod-service/media/sample.webm
	local size
	size=$(stat -c %s "$sample")
	check "a media range request gets 206" [ "$(get /media/sample.webm -r 100-1099 -D "$scratch/headers")" = 206 ]
	check "with its Content-Range" grep -qi "^Content-Range: bytes 100-1099/$size" "$scratch/headers"
	check "and exactly those bytes" cmp -s "$scratch/body" <(tail -c +101 "$sample" | head -c 1000)

	# An open connection keeps it alive past the idle time.
	exec 5<>"/dev/tcp/127.0.0.1/$port"
	local exits_before
	exits_before=$(exits)
	# Again a check that something does not happen: the service must outlive
	# its idle time while the connection is open.
	sleep $((idle + 2))
	check "an open connection keeps the service running" [ "$(exits)" -eq "$exits_before" ]
	printf 'GET /img/1.html HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&5
	check "and is answered" grep -q "^HTTP/1.1 200" <(head -c 12 <&5)
	exec 5>&-

	check "after $idle s with no connection the service exits with 0" \
		wait_for $((idle + 15)) exited_since "$exits_before"
	check "and nothing else made it exit" [ "$(grep -vc "exited 0" "$scratch/relaunch.record" || true)" -eq 0 ]
	local before
	before=$(starts)
	check "the next connection is answered" [ "$(get /img/1.html)" = 200 ]
	check "by a new start of the service" [ "$(starts)" -eq $((before + 1)) ]
	check "the request log has every request" [ "$(grep -c '^GET ' "$scratch/requests.log")" -ge 5 ]
	stop_activator
	finish
}

# Sockets it must refuse: a message on stderr, a non-zero status, no answer.
bad_sockets() {
	local out status
	status=0
	out=$(LISTEN_PID=1 LISTEN_FDS=1 "$(service_exe)" 2>&1 3</dev/null) || status=$?
	check "a wrong LISTEN_PID: status 1" [ "$status" -eq 1 ]
	check "a wrong LISTEN_PID: says so" grep -q "LISTEN_PID 1 is not this process" <<<"$out"

	status=0
	out=$(sh -c 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0"' "$(service_exe)" 2>&1 3<"$work/control-kada-vod-service/control") || status=$?
	check "LISTEN_FDS naming a file: status 1" [ "$status" -eq 1 ]
	check "LISTEN_FDS naming a file: says so" grep -q "handed descriptor 3 is not a socket" <<<"$out"

	status=0
	out=$(sh -c 'LISTEN_PID=$$ LISTEN_FDS=2 exec "$0"' "$(service_exe)" 2>&1 3<"$work/control-kada-vod-service/control" 4<&-) || status=$?
	check "LISTEN_FDS naming a closed descriptor: status 1" [ "$status" -eq 1 ]

	: >"$scratch/service.out"
	start_activator --datagram "$(service_exe)"
	echo hello >"/dev/udp/127.0.0.1/$port"
	status=0
	wait_for 20 sh -c "! kill -0 $activator_pid 2>/dev/null" || fail "the service kept running on a datagram socket"
	wait "$activator_pid" || status=$?
	activator_pid=""
	check "a datagram socket: status 1" [ "$status" -eq 1 ]
	check "a datagram socket: says so" grep -q "handed descriptor 3 is not a stream socket" "$scratch/activator.err"
	check "a datagram socket: never listened" [ "$(starts)" -eq 0 ]
	finish
}

if [ "$step" != build ]; then
	rm -rf "$scratch"
	mkdir -p "$scratch"
fi
case "$step" in
build) build_packages ;;
contents) contents ;;
metadata) metadata ;;
lintian) run_lintian ;;
maintainer-scripts) maintainer_scripts ;;
socket-activation) socket_activation ;;
bad-sockets) bad_sockets ;;
*) echo "unknown step $step" >&2; exit 2 ;;
esac
