# Installs the Debian packages the project needs, only those missing.
# Sourced by scripts/run and scripts/test.

kada_packages=(
  cmake g++ make pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libfontconfig-dev libx11-dev libxtst-dev libxfixes-dev
  libgtest-dev
  # the play service's ftp source, and the loopback FTP server of its tests
  libcurl4-openssl-dev python3-pyftpdlib
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool xclip x11-utils x11-xserver-utils imagemagick
  metacity xfwm4 mutter dbus-daemon
  # the accessibility tests: a session bus, the accessibility bus, a client
  dbus-daemon at-spi2-core libatspi2.0-dev
  # Song and Kai faces for the window's labels; one sans face for Chinese
  # and Latin alike in the pages (5 MB, where Noto CJK takes over 100)
  fonts-arphic-uming fonts-arphic-ukai fonts-wqy-microhei
  # the engine's players: -bad has the HLS demuxer (m3u8) and MPEG-TS;
  # the tests make their streams with gst-launch-1.0 (-tools)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-tools
  # the play service's torrents
  libtorrent-rasterbar-dev
  # the Debian packages and their tests: cpack's dpkg-shlibdeps, lintian,
  # systemd-socket-activate (in systemd on Debian 12), curl, file
  dpkg-dev file lintian systemd curl
  # the include rule check (scripts/check-includes)
  python3
)

kada_install_deps() {
  local missing=()
  for p in "${kada_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
