// Added with the real server tests.
