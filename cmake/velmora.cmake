# Helpers shared by src/, tests/ and bench/.

# The heavy headers are compiled once into a precompiled header that every
# library and test reuses (all of them share one set of flags).
add_library(velmora_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(velmora_pch PUBLIC velmora_deps)
target_precompile_headers(velmora_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

set(VELMORA_LIBS "")

function(velmora_subsystem_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/src/main/entry\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(velmora_${name} STATIC ${srcs})
  target_link_libraries(velmora_${name} PUBLIC velmora_deps)
  target_precompile_headers(velmora_${name} REUSE_FROM velmora_pch)
  set(VELMORA_LIBS ${VELMORA_LIBS} velmora_${name} PARENT_SCOPE)
endfunction()

# Links every subsystem library; the group lets them refer to each other in
# any order.
function(velmora_link_all target)
  string(REPLACE ";" "," libs "${VELMORA_LIBS}")
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>" velmora_deps)
endfunction()
