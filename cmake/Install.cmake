# Where `cmake --install` puts Keelson, as a distribution would (configure with -DCMAKE_INSTALL_PREFIX=/usr
# for a package): the three programs, the desktop entry, its AppStream metadata and icon, the polkit action,
# keelsond's systemd units, the translations, the help page (SettingsExtension/Views) and the documentation.
# The test, benchmark and gallery programs stay in the build tree.
include(GNUInstallDirs)

# systemd reads units from ${prefix}/lib/systemd/system (/usr/lib or, merged, /lib), never from a libdir
# with a multiarch triplet; polkit reads actions only from /usr/share/polkit-1/actions.
set(KL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go (relative: under the prefix)")
set(KL_POLKIT_ACTION_DIR "${CMAKE_INSTALL_DATADIR}/polkit-1/actions" CACHE STRING
    "Where the polkit action goes (relative: under the prefix)")
set(KL_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/keelson")
set(KL_INSTALL_FULL_DOCDIR "${CMAKE_INSTALL_PREFIX}/${KL_INSTALL_DOCDIR}")

foreach(program keelson-settings keelsond keelson-world)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
# The share mounter that the pane and keelsond start (Platform/Services/NetConnect): no program of a user's.
install(TARGETS keelson-smbfs RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/keelson)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.keelson.settings.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.keelson.settings.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The window's own icon, under the name the desktop entry and the workspace ask the icon theme for.
install(FILES ${PROJECT_SOURCE_DIR}/Platform/UI/Qt/Resources/keelson-settings.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME org.keelson.settings.svg)
install(FILES ${PROJECT_SOURCE_DIR}/Platform/Services/Authorization/Resources/org.keelson.settings.policy
        DESTINATION ${KL_POLKIT_ACTION_DIR})

# The units name the installed keelsond and documentation.
foreach(unit keelsond.service keelsond.socket)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${unit}.in ${CMAKE_BINARY_DIR}/packaging/${unit} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit} DESTINATION ${KL_SYSTEMD_UNIT_DIR})
endforeach()

# The compiled catalogs (cmake/Translations.cmake), where gettext's tools and our lookup expect them.
foreach(mo ${KL_MO_FILES})
    get_filename_component(messages ${mo} DIRECTORY)
    get_filename_component(language_dir ${messages} DIRECTORY)
    get_filename_component(language ${language_dir} NAME)
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
endforeach()

# The README with the pictures and pages it links to (docs/…); the help page is the pane's, installed with it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KL_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KL_INSTALL_DOCDIR}/docs
        PATTERN help EXCLUDE)
