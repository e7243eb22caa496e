# The Debian package (script/package): built by CPack from a Release build, its
# library dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora developers")
# GPL-3.0-or-later: the package's copyright file states it (data/copyright).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change the character encoding of Cyrillic text and files")
set(CPACK_PACKAGE_DESCRIPTION "\
Velmora repairs garbled Cyrillic text and converts text files in place between
UTF-8, windows-1251, KOI8-R, cp866 and ISO 8859-5, optionally keeping a backup
of each; it also strips the byte-order mark from UTF-8 files. Its window speaks
Russian. The package also holds velmora-transcode, which converts a file or
standard input by the same rules from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMORA_WEB_SITE}/velmora/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads the SVG icon engine as a plug-in, and its Russian texts (dialogs,
# buttons, context menus) from translation files; no linked library names either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
