# file: src/kernel.cpp
# fault: A write the module refused is reported as written.
s/return {write_outcome::refused, agent_id};/return {write_outcome::written, agent_id};/
