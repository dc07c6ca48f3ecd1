# Every third-party library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

# X11 platform layer: display list, capture, input, modes, host state.
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xrandr xdamage xfixes xi xtst xscrnsaver)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(yuv::yuv UNKNOWN IMPORTED)
set_target_properties(yuv::yuv PROPERTIES IMPORTED_LOCATION ${YUV_LIBRARY}
                                          INTERFACE_INCLUDE_DIRECTORIES ${YUV_INCLUDE_DIR})

# WebRTC adapter: GStreamer webrtcbin and libnice (only core/src/webrtc includes them).
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0 nice)

# Video: OpenH264 through its C API.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)

# Self-update: manifests and packages over HTTP(S), package unpacking.
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
