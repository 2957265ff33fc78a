# Keeps the floor plan of src/ true: each folder may include only the folders
# listed for it below (its own always). Run at configure time and on every
# build (target floor_check); also usable as
#   cmake -DKVX_SRC=<path of a src folder> -P cmake/check_floors.cmake
#
#   core                      the ground floor: job basics; includes nothing else
#   config, device            settings files and flash lists; SCSI, commands, discovery
#   flash, fat                flash algorithms; FAT and zone images
#   engine                    the station on top of them
#   platform, sim             host bindings and the simulator: implement device seams
#   postgres                  the shared production database: implements a station seam
#   runtime                   the composition root: may use everything below it
#   web                       the line's view and a station's metrics over HTTP
#   ui                        the window's widgets: everything but the programs' app/
#   app                       the mains and the terminal's front end: may use everything
cmake_policy(SET CMP0057 NEW)
if(NOT KVX_SRC)
  message(FATAL_ERROR "check_floors: KVX_SRC is not set")
endif()

set(_allowed_core     core)
set(_allowed_config   core config)
set(_allowed_device   core device)
set(_allowed_flash    core config device flash)
set(_allowed_fat      core config device fat)
set(_allowed_engine   core config device flash fat engine)
set(_allowed_platform core config device platform)
set(_allowed_sim      core device sim)
set(_allowed_postgres core config device flash fat engine postgres)
set(_allowed_runtime  core config device flash fat engine platform sim postgres runtime)
set(_allowed_web      core config device flash fat engine postgres runtime web)
set(_allowed_ui       core config device flash fat engine platform sim postgres runtime web ui)

# Every folder of src/: an angle-bracket include naming one of them is ours
# too (<sim/simulator.h> compiles as well as "sim/simulator.h"), while
# <sys/types.h> or <QtCore/QString> are not.
set(_floors core config device flash fat engine platform sim postgres runtime web ui app)

set(_violations "")
foreach(_floor core config device flash fat engine platform sim postgres runtime web ui)
  file(GLOB_RECURSE _files "${KVX_SRC}/${_floor}/*.h" "${KVX_SRC}/${_floor}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<][A-Za-z0-9_]+/")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+([\"<])([A-Za-z0-9_]+)/.*" "\\1" _quote "${_line}")
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+[\"<]([A-Za-z0-9_]+)/.*" "\\1" _target "${_line}")
      if(_quote STREQUAL "<" AND NOT _target IN_LIST _floors)
        continue()  # a system or library header
      endif()
      if(NOT _target IN_LIST _allowed_${_floor})
        file(RELATIVE_PATH _rel "${KVX_SRC}" "${_file}")
        string(STRIP "${_line}" _line)
        string(APPEND _violations "\n  ${_rel}: ${_line} (${_floor} may include: ${_allowed_${_floor}})")
      endif()
    endforeach()
  endforeach()
endforeach()

# Headers private to one floor: the engine's port records are reached only
# by the engine itself; every other floor, app/ included, reads ports
# through the station.
set(_private_headers "engine/port_records.h")
foreach(_floor IN LISTS _floors)
  file(GLOB_RECURSE _files "${KVX_SRC}/${_floor}/*.h" "${KVX_SRC}/${_floor}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<][A-Za-z0-9_]+/")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+[\"<]([^\">]+)[\">].*" "\\1" _header "${_line}")
      if(NOT _header IN_LIST _private_headers)
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" _owner "${_header}")
      if(NOT _floor STREQUAL _owner)
        file(RELATIVE_PATH _rel "${KVX_SRC}" "${_file}")
        string(STRIP "${_line}" _line)
        string(APPEND _violations "\n  ${_rel}: ${_line} (private to ${_owner}/)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  message(FATAL_ERROR "Floor plan broken, an include reaches a floor it may not:${_violations}")
endif()
