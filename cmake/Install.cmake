# Installed layouts the program recognises at start (it finds its own path
# through /proc/self/exe and looks around it):
#
# Independent agent, the default install (cmake --install BUILD --prefix ROOT):
#   ROOT/bin/marrowfin, ROOT/bin/marrowfin-rhel6
#   ROOT/default/   shipped configuration and vocabularies (never edited);
#                   default/marrowfin.conf marks the layout as an independent agent
#   ROOT/local/     the user's copies, written by the program
#   ROOT/ui/        files of the local web interface
#   ROOT/configs/   configuration templates (none shipped; one directory each)
#   ROOT/data/      working data (DataDirectory); ROOT/var/log is created at start
#
# Add-on of an indexer (cmake --install BUILD --component addon --prefix APP),
# with APP an application directory such as HOME/etc/apps/marrowfin_ta:
#   APP/<platform>/bin/marrowfin   finds its configuration in ../../default
#   APP/default/, APP/local/, APP/configs/ as above; logs go to HOME/var/log/tarvik
string(TOLOWER "${CMAKE_SYSTEM_NAME}_${CMAKE_SYSTEM_PROCESSOR}" MF_ADDON_PLATFORM)

install(TARGETS marrowfin marrowfin-rhel6 RUNTIME DESTINATION bin)
install(DIRECTORY etc/ DESTINATION default PATTERN README.md EXCLUDE)
install(DIRECTORY DESTINATION local)
install(DIRECTORY DESTINATION configs)
install(DIRECTORY DESTINATION data)
# The local web interface serves ROOT/ui (UIDirectory, "../ui" from default/).
install(DIRECTORY DESTINATION ui)

install(TARGETS marrowfin marrowfin-rhel6 RUNTIME DESTINATION ${MF_ADDON_PLATFORM}/bin
        COMPONENT addon EXCLUDE_FROM_ALL)
install(DIRECTORY etc/ DESTINATION default COMPONENT addon EXCLUDE_FROM_ALL PATTERN README.md EXCLUDE)
install(DIRECTORY DESTINATION ui COMPONENT addon EXCLUDE_FROM_ALL)
