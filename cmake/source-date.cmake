# The one date of a build, so that two builds of one source give the same
# bytes: SOURCE_DATE_EPOCH where it is set; else the date of the last
# commit, in a git checkout of this tree; else the date of the newest entry
# of CHANGELOG.md ("## VERSION (YYYY-MM-DD)"), at midnight UTC. Sets
# DORVEX_SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DORVEX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  return()
endif()
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${CMAKE_CURRENT_SOURCE_DIR}" here)
  endif()
  if(NOT failed AND top STREQUAL here)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
      set(DORVEX_SOURCE_DATE_EPOCH "${epoch}")
      return()
    endif()
  endif()
endif()
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md" dated REGEX "^## [^ ]+ \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)" LIMIT_COUNT 1)
if(NOT dated MATCHES "\\(([0-9]+)-([0-9]+)-([0-9]+)\\)")
  message(FATAL_ERROR "CHANGELOG.md names no date (\"## VERSION (YYYY-MM-DD)\"): set SOURCE_DATE_EPOCH")
endif()
# Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
math(EXPR y "${CMAKE_MATCH_1}")
math(EXPR m "${CMAKE_MATCH_2}")
math(EXPR d "${CMAKE_MATCH_3}")
if(m LESS_EQUAL 2)
  math(EXPR y "${y} - 1")
endif()
math(EXPR era "${y} / 400")
math(EXPR yoe "${y} - ${era} * 400")
math(EXPR mp "(${m} + 9) % 12")
math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
math(EXPR DORVEX_SOURCE_DATE_EPOCH "(${era} * 146097 + ${doe} - 719468) * 86400")
