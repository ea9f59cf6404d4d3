// A shared library with no code of its own, built with the same flags as libpersist: what the
// toolchain alone puts into a library's start-up list.
