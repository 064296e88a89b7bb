# The installed layout the program recognises at start:
#   <prefix>/bin/marrowfin, <prefix>/bin/marrowfin-rhel6
#   <prefix>/default/   shipped configuration and vocabularies (never edited)
#   <prefix>/local/     the user's copies, written by the program
install(TARGETS marrowfin marrowfin-rhel6 RUNTIME DESTINATION bin)
install(DIRECTORY etc/ DESTINATION default)
install(DIRECTORY DESTINATION local)
