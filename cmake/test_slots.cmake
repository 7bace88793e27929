# How much of a processor each test takes while ./zar test runs them.
#
# ./zar test counts every processor it may use as two halves
# (processor_halves, a CTest resource: tools/setup.sh writes the count in a
# resource file and hands it to ctest). A test that computes all the time
# takes a whole processor, two halves. A test that mostly waits (a machine
# host on the real clock and its client processes, talking through sockets
# and the host's clock) takes one half: two of them share a processor, or
# one runs beside a computing test, so its wait does not leave a processor
# idle. The tests named in ZAR_WAITING_TESTS are those: measured in a
# two-processor run, each used well under half a processor over its time.
# A test that runs a build of its own with two jobs takes two processors.
#
# A plain ctest run (no resource file) ignores the halves: every test is one
# of its -j as before.
set(ZAR_WAITING_TESTS
  host_test host_stopped_test host_hostile_clients_test host_board_test
  host_other_process_test host_watch_end_test host_drive_test host_clip_sections_test
  record_mix_host_test
  # ./zar's own steps that wait on a stand-in build or a machine's clock.
  ZarSetup MachineWatch)
set(ZAR_TWO_PROCESSOR_TESTS FuzzBuild.TheLibFuzzerBuildBuildsAndReadsItsCorpusFolder)

# The halves a test of program <program> takes, in <variable>.
function(zar_test_halves program variable)
  if(program IN_LIST ZAR_WAITING_TESTS)
    set(${variable} 1 PARENT_SCOPE)
  elseif(program IN_LIST ZAR_TWO_PROCESSOR_TESTS)
    set(${variable} 4 PARENT_SCOPE)
  else()
    set(${variable} 2 PARENT_SCOPE)
  endif()
endfunction()

# Gives every test of the current folder that has no share yet its share,
# by the name of its program (a test named <program>.<i>of<n> or
# <program>.<Suite>.<Case> is one of <program>'s). Run at the end of the
# folder, once all its tests are added (zar_test_slots_at_end).
function(zar_assign_test_slots)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} RESOURCE_GROUPS groups)
    if(groups)
      continue()
    endif()
    string(REGEX REPLACE "^(inhost\\.)?([^.]+)(\\..*)?$" "\\2" program "${test}")
    if(test IN_LIST ZAR_TWO_PROCESSOR_TESTS)
      set(program ${test})
    endif()
    zar_test_halves(${program} halves)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "processor_halves:${halves}")
  endforeach()
endfunction()

# Schedules zar_assign_test_slots for the end of the calling folder, once.
function(zar_test_slots_at_end)
  get_property(scheduled DIRECTORY PROPERTY ZAR_TEST_SLOTS_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY ZAR_TEST_SLOTS_SCHEDULED TRUE)
    cmake_language(DEFER CALL zar_assign_test_slots)
  endif()
endfunction()
