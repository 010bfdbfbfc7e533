# The Debian packages, made with CPack (scripts/package): "velmora" holds the
# program in /usr/bin, its capture module in /usr/lib/velmora, its control
# panel in /usr/share/velmora, a menu entry with its icon, AppStream metainfo,
# a man page made from --help, and examples for /etc/modprobe.d and
# /etc/modules-load.d; "velmora-demo" holds the demo backend.
#
# Install rules that name no component belong to the program's package.
set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(doc ${CMAKE_INSTALL_DATADIR}/doc)

install(TARGETS velmora-demo-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/cable-setup DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME velmora-cable-setup
        COMPONENT velmora)
install(FILES ${pkg}/velmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT velmora)
install(FILES ${pkg}/velmora.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT velmora)
install(FILES ${pkg}/app.velmora.Velmora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT velmora)
install(FILES ${pkg}/modprobe-velmora.conf DESTINATION ${doc}/velmora/examples/modprobe.d RENAME velmora.conf
        COMPONENT velmora)
install(FILES ${pkg}/modules-load-velmora.conf DESTINATION ${doc}/velmora/examples/modules-load.d RENAME velmora.conf
        COMPONENT velmora)

# Debian wants a copyright file and a compressed changelog in each package's
# doc folder; the changelog is compressed at configure time, so that an
# install never waits on a build step for it.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg}/changelog)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${pkg}/changelog OUTPUT_FILE ${changelog_gz} RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${pkg}/changelog")
endif()
set(package_files)
foreach(component velmora demo)
  set(name velmora)
  if(component STREQUAL "demo")
    set(name velmora-demo)
  endif()
  install(FILES ${pkg}/copyright ${changelog_gz} DESTINATION ${doc}/${name} COMPONENT ${component})
endforeach()

# The man page, from the program's own --help (help2man, which scripts/package installs).
find_program(VELMORA_HELP2MAN help2man)
if(VELMORA_HELP2MAN)
  set(man_gz ${CMAKE_BINARY_DIR}/packaging/velmora.1.gz)
  add_custom_command(OUTPUT ${man_gz}
    COMMAND ${VELMORA_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name "transforms your face and voice in real time"
            --output ${CMAKE_BINARY_DIR}/packaging/velmora.1 $<TARGET_FILE:velmora>
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/velmora.1
    DEPENDS velmora VERBATIM)
  list(APPEND package_files ${man_gz})
  # Made with the program: an install from a build of some targets only goes without it.
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT velmora OPTIONAL)
endif()
add_custom_target(velmora_package_files ALL DEPENDS ${package_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT "Velmora <suporte@velmora.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmora.app/)
set(CPACK_DEBIAN_VELMORA_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_VELMORA_DESCRIPTION "real-time face and voice transformation for video calls
Velmora captures the webcam and the microphone, has them transformed by GPU
services of the Velmora cloud, and delivers the picture to a virtual camera
(v4l2loopback) and the voice to a virtual audio cable, which a call or
streaming program then uses as its camera and microphone. Its control panel
opens in a browser window of its own.")
# The window, the virtual camera and the cable: the program runs without them and says what is missing.
set(CPACK_DEBIAN_VELMORA_PACKAGE_RECOMMENDS "chromium | google-chrome-stable | microsoft-edge-stable, v4l2loopback-dkms, pulseaudio-utils, libasound2-plugins")
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME velmora-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "opencv-data")
set(CPACK_DEBIAN_DEMO_DESCRIPTION "local stand-in for the Velmora backend and its media services
velmora-demo-backend serves the Velmora backend's API and its face and voice
services on 127.0.0.1 over HTTPS, with a certificate authority of its own,
so that Velmora can be tried on any machine without the cloud service.")
set(CPACK_COMPONENT_VELMORA_DESCRIPTION "${CPACK_DEBIAN_VELMORA_DESCRIPTION}")
set(CPACK_COMPONENT_DEMO_DESCRIPTION "${CPACK_DEBIAN_DEMO_DESCRIPTION}")
include(CPack)
