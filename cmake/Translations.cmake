# Compiles po/*.po into build/locale/<lang>/LC_MESSAGES/keelson-settings.mo, where the lookup finds them.
find_program(KL_MSGFMT msgfmt REQUIRED)
file(GLOB KL_PO_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/*.po)
set(KL_MO_FILES)
foreach(po ${KL_PO_FILES})
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${CMAKE_BINARY_DIR}/locale/${lang}/LC_MESSAGES/keelson-settings.mo)
    add_custom_command(OUTPUT ${mo}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/locale/${lang}/LC_MESSAGES
        COMMAND ${KL_MSGFMT} --check -o ${mo} ${po}
        DEPENDS ${po} VERBATIM)
    list(APPEND KL_MO_FILES ${mo})
endforeach()
add_custom_target(translations ALL DEPENDS ${KL_MO_FILES})
