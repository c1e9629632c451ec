// ASCII armor of OpenPGP data.
