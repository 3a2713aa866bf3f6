include(GNUInstallDirs)

# add_man_page(<target> [NAME "what it does"] [NO_VERSION_OPTION]): a
# program of the chain. Its manual page is made by help2man from the
# program's own --help and --version, so the two never disagree (a program
# without --version says NO_VERSION_OPTION and its page carries the project's
# version); `cmake --install` puts the program under bin/ and the page under
# share/man/man1/ of the prefix. Without help2man the program is still
# installed, without its page.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: the manual pages are not made (bash scripts/setup.sh installs it)")
endif()

function(add_man_page target)
  cmake_parse_arguments(PARSE_ARGV 1 MAN "NO_VERSION_OPTION" "NAME" "")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT HELP2MAN)
    return()
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${output_name}.1)
  set(name_option)
  if(MAN_NAME)
    set(name_option --name=${MAN_NAME})
  endif()
  if(MAN_NO_VERSION_OPTION)
    list(APPEND name_option "--version-string=${output_name} ${PROJECT_VERSION}")
  endif()
  # Written beside the page and renamed, so a failed run leaves no cut page.
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    # A sanitizer build's leak report at exit is the tests' business, not the page's.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${HELP2MAN} --no-info --no-discard-stderr --section=1 ${name_option}
            --output=${page}.tmp $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E rename ${page}.tmp ${page}
    DEPENDS ${target}
    COMMENT "Manual page of ${output_name}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
