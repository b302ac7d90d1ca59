# file: src/kernel.cpp
# fault: An agent that the kernel lists with id 0 is treated as unknown: its TAG gets "ERR unknown agent" instead of writing "<pid> 0".
s/^        if (agent_id < 0) return {write_outcome::unknown_agent, agent_id};$/        if (agent_id <= 0) return {write_outcome::unknown_agent, agent_id};/
