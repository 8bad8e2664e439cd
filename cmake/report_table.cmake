# Writes generated/hid/report_table.h (namespace hid::report_table) from the pages' report table,
# so native code and the simulated receiver read the same offsets and limits as the pages.
# Included from src/hid after tovren_hid exists.
find_program(NODE_EXECUTABLE node REQUIRED)
set(TOVREN_REPORT_TABLE_HEADER ${CMAKE_BINARY_DIR}/generated/hid/report_table.h)
add_custom_command(
  OUTPUT ${TOVREN_REPORT_TABLE_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/hid
  COMMAND ${NODE_EXECUTABLE} web/tools/gen-report-header.mjs --header ${TOVREN_REPORT_TABLE_HEADER}
  DEPENDS ${CMAKE_SOURCE_DIR}/web/tools/gen-report-header.mjs ${CMAKE_SOURCE_DIR}/web/src/hid/report-table.js
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Generating the receiver report table header"
  VERBATIM)
add_custom_target(tovren_report_table DEPENDS ${TOVREN_REPORT_TABLE_HEADER})
add_dependencies(tovren_hid tovren_report_table)

# Where the table's JSON form lies, for test doubles that model reports from it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/hid/report_table_source.h CONTENT
"// Generated at configure time; do not edit.
#pragma once
namespace hid::report_table {
inline constexpr char kJsonFixturePath[] = \"${CMAKE_SOURCE_DIR}/web/src/hid/report-table.json\";
}  // namespace hid::report_table
")
