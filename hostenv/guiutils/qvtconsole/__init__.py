# Stands in for the environment's package guiutils.qvtconsole (the console's terminal).
