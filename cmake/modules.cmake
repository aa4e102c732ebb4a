# The firmware library's modules: one static library per folder of src/,
# declared in that folder's CMakeLists.txt as
#
#   jyb_module(<folder>
#     SOURCES a.cpp b.cpp ...
#     DEPENDS <folder> ...)
#
# SOURCES lists every .cpp file of the folder; DEPENDS names every other folder
# whose headers the folder includes. tools/deps/check_includes.py reads the same
# calls and fails when a file includes a header of a folder its module does not
# depend on (docs/architecture.md shows the graph). Keep one jyb_module call per
# file, its arguments plain words.
#
# Every file of the library includes headers by their path under src/
# ("cloud/session.h"); headers under <folder>/internal/ are for that folder
# (and the tests) alone. Programs never get src/ on their include path: they
# use the public headers under include/jyb/.
#
# jyb is the union: one static library (libjyb.a) made of the modules' objects,
# so that a program links one archive whatever the cycles between modules.

define_property(GLOBAL PROPERTY JYB_MODULES BRIEF_DOCS "Modules of the firmware library"
  FULL_DOCS "Folders of src/ declared with jyb_module, in declaration order")

function(jyb_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "jyb_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT folder STREQUAL name AND NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/src")
    message(FATAL_ERROR "jyb_module(${name}) is declared in src/${folder}: a module is named after its folder")
  endif()
  set(target jyb_${name})
  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC jyb_api jyb_system jyb_platform_api)
  foreach(dep ${arg_DEPENDS})
    target_link_libraries(${target} PUBLIC jyb_${dep})
  endforeach()
  jyb_firmware_options(${target})
  set_property(GLOBAL APPEND PROPERTY JYB_MODULES ${name})
endfunction()

# The union of the modules declared so far, as the static library `jyb`.
function(jyb_union_library)
  get_property(modules GLOBAL PROPERTY JYB_MODULES)
  add_library(jyb STATIC)
  foreach(m ${modules})
    target_sources(jyb PRIVATE $<TARGET_OBJECTS:jyb_${m}>)
  endforeach()
  set_target_properties(jyb PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(jyb PUBLIC jyb_api jyb_system jyb_platform_api)
endfunction()

# Every target that `target` links, followed through the targets it links.
function(jyb_linked_targets target out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  set(seen)
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND todo ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Programs (apps/*) see the public headers alone: none has src/ on its include
# path. The peer programs (every folder but jyb-module) link no part of the
# library, directly or through another target. Checked when configuring.
function(jyb_check_programs)
  get_property(modules GLOBAL PROPERTY JYB_MODULES)
  list(TRANSFORM modules PREPEND jyb_ OUTPUT_VARIABLE library)
  list(APPEND library jyb jyb_host jyb_system jyb_posix)
  get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR}/apps PROPERTY SUBDIRECTORIES)
  foreach(dir ${dirs})
    get_filename_component(app ${dir} NAME)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(incs ${t} INCLUDE_DIRECTORIES)
      if(incs AND "${CMAKE_SOURCE_DIR}/src" IN_LIST incs)
        message(FATAL_ERROR "${t} (apps/${app}) has src/ on its include path: programs use include/jyb/")
      endif()
      if(app STREQUAL "jyb-module")
        continue()
      endif()
      jyb_linked_targets(${t} linked)
      foreach(item ${linked})
        if(item IN_LIST library)
          message(FATAL_ERROR "${t} (apps/${app}, a peer program) links ${item}: peers never link the library")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
