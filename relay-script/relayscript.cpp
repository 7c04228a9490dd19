// envelope reading and relay answers
