# TOLVO_VERSION from `git describe` at configure time: the tag v1.2.3 gives
# 1.2.3, three commits after it 1.2.3+3.gabc1234; a checkout without a tag gives
# 0.0.0+git.abc1234, a tree without git 0.0.0+unknown. No hyphen, so that the
# text is also a valid Debian version. -DTOLVO_VERSION=... overrides it.
if(NOT TOLVO_VERSION)
  find_package(Git QUIET)
  set(TOLVO_VERSION "0.0.0+unknown")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*"
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE described RESULT_VARIABLE described_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(described_status EQUAL 0 AND described MATCHES "^v([0-9][0-9.]*)(-([0-9]+)-(g[0-9a-f]+))?$")
      set(TOLVO_VERSION "${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_3)
        string(APPEND TOLVO_VERSION "+${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
      endif()
    else()
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE head RESULT_VARIABLE head_status
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(TOLVO_VERSION "0.0.0+git.${head}")
      endif()
    endif()
  endif()
endif()
# A new commit or tag configures again, so that the version follows it.
if(GIT_FOUND)
  foreach(ref HEAD refs/heads refs/tags packed-refs)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${ref}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE ref_path RESULT_VARIABLE ref_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(ref_status EQUAL 0)
      get_filename_component(ref_path "${ref_path}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      if(EXISTS "${ref_path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_path}")
      endif()
    endif()
  endforeach()
endif()
message(STATUS "tolvo version ${TOLVO_VERSION}")
