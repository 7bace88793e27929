# The libraries as a few large translation units (CMake's unity build):
# their files include the same platform and system headers, which a unity
# unit parses once for a batch of eight files instead of once a file; that
# parsing is over half of a library file's compile time.
#
# Only where no compiler cache wraps the compiler (a fresh clone, CI, a
# user's ./zar test): with a cache, a developer's rebuild of one changed
# file stays one file. ZAR_UNITY=OFF builds every file on its own.
#
# A unity unit is one file to the compiler, so two files of one library
# that define the same file-local name (a helper, a register constant, a
# dialog template) cannot share a unit; they are compiled on their own
# (ZAR_UNITY_ALONE). So are the export files, which expand the export
# table with macros of their own. A file added to a library that clashes
# with another fails the unity build on its redefinition: rename the
# helper, or add the file here. A clashing file goes here even where it has
# compile options of its own for one compiler (CMake leaves such a file out
# of its unit by itself): another compiler puts it back in the unit.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  set(ZAR_UNITY_DEFAULT ON)
else()
  set(ZAR_UNITY_DEFAULT OFF)
endif()
option(ZAR_UNITY "Build the libraries as unity builds" ${ZAR_UNITY_DEFAULT})
if(NOT ZAR_UNITY)
  return()
endif()

set(ZAR_UNITY_TARGETS
  ntkernel_objects machinehost win32 user gdi ui com winmm
  zarsim zarkd zarfskd tandrelkd zarwavdrv
  zarcore_objects zarapi_objects zarplay_objects zareffects_objects
  kivcpl kivconverters zarservice hdengine pixosys
  zarfront zar-front)

set(ZAR_UNITY_ALONE
  cpl/hardware_test/test_page.cpp
  cpl/sheet/optimize_volume_page.cpp
  cpl/sheet/page_info.cpp
  cpl/sheet/restart.cpp
  cpl/sheet/scsi_page.cpp
  cpl/sheet/settings_templates.cpp
  cpl/update/update_progress_dlg.cpp
  drivers/board/zar_audio_dsrv.cpp
  drivers/board/zar_audio_users.cpp
  drivers/board/zar_boardsetup.cpp
  drivers/board/zar_dve.cpp
  drivers/board/zar_init.cpp
  drivers/board/zar_jpeg_codec.cpp
  drivers/board/zar_jpeg_command.cpp
  drivers/board/zar_jpeg_field.cpp
  drivers/board/zar_jpeg_state.cpp
  drivers/board/zar_scsi_request.cpp
  drivers/board/zar_vin.cpp
  drivers/mediafs/zarfs_clipwrite.cpp
  drivers/mediafs/zarfs_dirctl.cpp
  drivers/mediafs/zarfs_ioctl_file.cpp
  drivers/tandrel/tandrel_input.cpp
  drivers/tandrel/tandrel_masterclock.cpp
  drivers/tandrel/tandrel_output.cpp
  lib/api/zar_export_groups.h
  lib/api/zar_exports.cpp
  lib/api/zar_exports_audio.cpp
  lib/api/zar_exports_device.cpp
  lib/api/zar_exports_later.cpp
  lib/api/zar_media_exports.cpp
  lib/api/zar_volume_exports.cpp
  lib/effects/zar_dve_exports.cpp
  lib/effects/zar_dve_item_exports.cpp
  lib/effects/zar_dve_move_exports.cpp
  lib/effects/zar_dve_shift_moves.cpp
  lib/effects/zar_dve_spline_families.cpp
  lib/effects/zar_dve_static_builder.cpp
  lib/effects/zar_dve_static_moves.cpp
  lib/effects/zar_effect_exports.cpp
  lib/effects/zar_gfx_exports.cpp
  lib/effects/zar_gfx_motion.cpp
  lib/effects/zar_kvt_file.cpp
  lib/effects/zar_mixer_exports.cpp
  lib/effects/zar_waveform_graticules.cpp
  lib/effects/zar_wipe_exports.cpp
  lib/play/zar_audio_exports.cpp
  lib/play/zar_audio_server.cpp
  lib/play/zar_biquad.cpp
  lib/play/zar_create_exports.cpp
  lib/play/zar_dv_exports.cpp
  lib/play/zar_live_source_file.cpp
  lib/play/zar_live_source_record.cpp
  lib/play/zar_local_file.cpp
  lib/play/zar_play_exports.cpp
  lib/play/zar_transfer.cpp
  lib/play/zar_transport.cpp
  lib/play/zar_transport_exports.cpp
  lib/play/zar_variplay_exports.cpp
  lib/play/zar_variplay_transfer.cpp
  lib/play/zar_virtual_file.cpp
  lib/play/zar_wave_item.cpp
  outside/pixosys/format_sgi.cpp
  outside/pixosys/format_vpb.cpp
  platform/user/control_combobox.cpp
  platform/user/control_edit.cpp
  platform/user/control_listbox.cpp
  platform/user/control_listview.cpp
  platform/user/control_static.cpp
  platform/user/control_tab.cpp
  platform/user/control_trackbar.cpp
  platform/user/control_treeview.cpp
  platform/win32/profile.cpp
  platform/win32/service.cpp
  platform/win32/sync.cpp
  platform/win32/thread.cpp
  platform/win32/time.cpp
  service/zar_frame_import.cpp
  shell/AmvToZar/amx_convert.cpp
  shell/AmvToZar/amx_field_codec.cpp
  shell/QlfToZar/qlf_convert.cpp
  sim/capture_dma.cpp
  sim/debi.cpp
  sim/esp.cpp
  sim/input_framestore.cpp
  sim/jpeg_codec.cpp
  tools/demo_control_panel.cpp
  tools/demo_converters.cpp
  tools/demo_dv.cpp
  tools/demo_effects.cpp
  tools/demo_graphics.cpp
  tools/demo_hardware_test.cpp
  tools/demo_image.cpp
  tools/demo_recorder.cpp
  tools/demo_timecode.cpp
  tools/demo_wave.cpp
  tools/demo_wipe.cpp
  wavedrv/zarwav_mixer.cpp)

foreach(target ${ZAR_UNITY_TARGETS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endforeach()
list(TRANSFORM ZAR_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)
set_source_files_properties(${ZAR_UNITY_ALONE} TARGET_DIRECTORY ${ZAR_UNITY_TARGETS}
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
