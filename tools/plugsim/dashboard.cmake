# plugsim dashboard: the HTTP library from Debian (cpp-httplib) and the page
# (tools/plugsim/web) built into plugsim as a generated source.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
file(GLOB DASHBOARD_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/plugsim/web/*)
set(DASHBOARD_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/dashboard_assets.cpp)
add_custom_command(OUTPUT ${DASHBOARD_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/tools/plugsim/web -DOUT=${DASHBOARD_ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/tools/plugsim/dashboard_embed.cmake
  DEPENDS ${DASHBOARD_WEB_FILES} ${CMAKE_SOURCE_DIR}/tools/plugsim/dashboard_embed.cmake
  COMMENT "Building the dashboard page into plugsim")
target_sources(plugsim PRIVATE ${DASHBOARD_ASSETS_CPP})
target_link_libraries(plugsim PRIVATE PkgConfig::CPPHTTPLIB)
