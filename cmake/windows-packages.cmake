# windows-packages.cmake - what find_package finds on Linux but a Windows
# cross build cannot take from the Linux system: GoogleTest, built here from
# Debian's source package with the cross compiler, and the header-only
# CLI11 and nlohmann-json, whose headers are shared through a folder of their
# own (the whole of /usr/include would bring the Linux C library's headers).
# Each is handed to find_package through a redirect config file.
set(CMAKE_FIND_PACKAGE_REDIRECTS_DIR ${CMAKE_BINARY_DIR}/package-redirects)
file(MAKE_DIRECTORY ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})

if(LQF_BUILD_TESTS)
  set(LQF_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources for the Windows build")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${LQF_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
    "# GoogleTest is built by this project (cmake/windows-packages.cmake).\n")
endif()

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(folder CLI nlohmann)
  if(NOT EXISTS ${host_headers}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${host_headers}/${folder} SYMBOLIC)
  endif()
endforeach()
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/cli11-config.cmake
  "if(NOT TARGET CLI11::CLI11)\n"
  "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
  "  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})\n"
  "endif()\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "    INTERFACE_INCLUDE_DIRECTORIES ${host_headers})\n"
  "endif()\n")
