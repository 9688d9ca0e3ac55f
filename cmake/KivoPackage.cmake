# The Debian package of the installed program (cpack -G DEB in the build tree): its
# dependencies are found by dpkg-shlibdeps, the private library folder read as the
# package's own. The tree's prefix is the package's (scripts/build.sh makes /usr).
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VENDOR Kivo)
set(CPACK_PACKAGE_CONTACT "Kivo <packages@kivo.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files directly between people's devices")
set(CPACK_PACKAGE_DESCRIPTION "Kivo sends files directly between people's devices, peer to peer over QUIC.\n\
Every part of every file is checked on arrival, an interrupted transfer\n\
resumes where it stopped, and received files land in the save folder under\n\
a name of their own.")
set(CPACK_PACKAGE_HOMEPAGE_URL https://kivo.app/)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the staging folder: the private folder relative to it.
string(REGEX REPLACE "^/" "" kivo_staged_private_dir "${CMAKE_INSTALL_PREFIX}/${KIVO_INSTALL_PRIVATE_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kivo_staged_private_dir})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What the UI loads at run time rather than links: the QML modules of its screens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtqml-workerscript, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window")
# The PAM service is a configuration file of the package.
set(kivo_conffiles ${PROJECT_BINARY_DIR}/debian/conffiles)
file(WRITE ${kivo_conffiles} "${CMAKE_INSTALL_FULL_SYSCONFDIR}/pam.d/kivo\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kivo_conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
