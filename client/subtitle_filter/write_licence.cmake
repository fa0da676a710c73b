# The word lists' licence with one attribution line in front of it.
#   cmake -DIN=<package LICENSE> -DOUT=<destination> -P write_licence.cmake
file(READ "${IN}" text)
file(WRITE "${OUT}" "List of Dirty, Naughty, Obscene and Otherwise Bad Words (LDNOOBW), npm package naughty-words 1.2.0, CC BY 4.0\n\n${text}")
