// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * quelvark: the kernel side of quelvarkd.
 *
 * /proc/quelvark holds four files. Root writes "<pid> <agent id>" to tag,
 * "<pid>" to untag and "phone" or "gaming" to mode, one command per write;
 * anyone reads status. The agents, a fault drill and padding of the status
 * text are module parameters, writable at run time.
 *
 * A tag holds a reference to the task's struct pid, never a number, so it can
 * never pass to a later process that is given the same number. A tag whose
 * task has exited is dropped the next time the table is walked or written.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/ctype.h>
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/pid.h>
#include <linux/pid_namespace.h>
#include <linux/proc_fs.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/string_helpers.h>
#include <linux/uaccess.h>

#define QUELVARK_MAX_AGENTS	16
#define QUELVARK_WORD_MAX	31
#define QUELVARK_MAX_TAGS	4096
/* Longer than any valid payload: "-2147483648 -2147483648\n". */
#define QUELVARK_PAYLOAD_MAX	32
#define QUELVARK_PADDING_MAX	(1U << 20)
#define QUELVARK_PADDING_LINE	64

struct quelvark_agent {
	s32 id;
	char name[QUELVARK_WORD_MAX + 1];
	char role[QUELVARK_WORD_MAX + 1];
};

struct quelvark_tag {
	struct pid *pid;
	s32 agent_id;
};

static const char * const quelvark_mode_names[] = { "phone", "gaming" };

/* quelvark_lock guards the agents, the tags and the mode. */
static DEFINE_MUTEX(quelvark_lock);
static struct quelvark_agent quelvark_agents[QUELVARK_MAX_AGENTS] = {
	{ 1, "mira", "worker" },
	{ 2, "paintr", "render" },
};
static unsigned int quelvark_n_agents = 2;
static struct quelvark_tag quelvark_tags[QUELVARK_MAX_TAGS];
static unsigned int quelvark_n_tags;
static unsigned int quelvark_mode;

/* Read without the lock: each is one int, written whole. */
static int fail_writes;
static unsigned int status_padding;

static struct proc_dir_entry *quelvark_dir;

/* Decimal digits, with a leading '-' when negative_ok, and nothing else. */
static int quelvark_parse_s32(const char *s, bool negative_ok, s32 *out)
{
	const char *digits = (negative_ok && *s == '-') ? s + 1 : s;

	if (!isdigit(*digits))
		return -EINVAL;
	return kstrtos32(s, 10, out);
}

static int quelvark_parse_pid(const char *s, s32 *out)
{
	int err = quelvark_parse_s32(s, false, out);

	if (err)
		return err;
	return *out > 0 ? 0 : -EINVAL;
}

static bool quelvark_agent_listed(s32 id)
{
	unsigned int i;

	for (i = 0; i < quelvark_n_agents; i++)
		if (quelvark_agents[i].id == id)
			return true;
	return false;
}

static bool quelvark_pid_alive(struct pid *pid)
{
	bool alive;

	rcu_read_lock();
	alive = pid_task(pid, PIDTYPE_PID) != NULL;
	rcu_read_unlock();
	return alive;
}

static void quelvark_drop_tag(unsigned int i)
{
	put_pid(quelvark_tags[i].pid);
	quelvark_tags[i] = quelvark_tags[--quelvark_n_tags];
	quelvark_tags[quelvark_n_tags].pid = NULL;
}

/* Drops the tags of tasks that have exited. */
static void quelvark_prune(void)
{
	unsigned int i = 0;

	lockdep_assert_held(&quelvark_lock);
	while (i < quelvark_n_tags) {
		if (quelvark_pid_alive(quelvark_tags[i].pid))
			i++;
		else
			quelvark_drop_tag(i);
	}
}

static void quelvark_drop_unlisted_agents(void)
{
	unsigned int i = 0;

	lockdep_assert_held(&quelvark_lock);
	while (i < quelvark_n_tags) {
		if (quelvark_agent_listed(quelvark_tags[i].agent_id))
			i++;
		else
			quelvark_drop_tag(i);
	}
}

static int quelvark_find_tag(struct pid *pid)
{
	unsigned int i;

	for (i = 0; i < quelvark_n_tags; i++)
		if (quelvark_tags[i].pid == pid)
			return i;
	return -1;
}

/* The live task that nr names in the writer's pid namespace, referenced. */
static struct pid *quelvark_get_task_pid(s32 nr)
{
	struct pid *pid;

	rcu_read_lock();
	pid = find_pid_ns(nr, task_active_pid_ns(current));
	if (pid && pid_task(pid, PIDTYPE_PID))
		get_pid(pid);
	else
		pid = NULL;
	rcu_read_unlock();
	return pid;
}

/*
 * Copies one write's payload into buf as a string without its one optional
 * trailing line feed. Every write fails with fail_writes while it is set.
 */
static int quelvark_take_payload(const char __user *ubuf, size_t count,
				 char *buf)
{
	int drill = READ_ONCE(fail_writes);

	if (drill)
		return -drill;
	if (count >= QUELVARK_PAYLOAD_MAX)
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = '\0';
	if (count && buf[count - 1] == '\n')
		buf[--count] = '\0';
	/* No NUL, no other line feed: the payload is the whole write. */
	if (strlen(buf) != count || strchr(buf, '\n'))
		return -EINVAL;
	return 0;
}

/* Tags the task that nr names in the writer's pid namespace to agent_id. */
static int quelvark_tag_nr(s32 nr, s32 agent_id)
{
	struct pid *pid;
	int i;

	lockdep_assert_held(&quelvark_lock);
	if (!quelvark_agent_listed(agent_id))
		return -EINVAL;
	pid = quelvark_get_task_pid(nr);
	if (!pid)
		return -ESRCH;
	quelvark_prune();
	i = quelvark_find_tag(pid);
	if (i >= 0) {
		quelvark_tags[i].agent_id = agent_id;
		put_pid(pid);
		return 0;
	}
	if (quelvark_n_tags == QUELVARK_MAX_TAGS) {
		put_pid(pid);
		return -ENOSPC;
	}
	quelvark_tags[quelvark_n_tags].pid = pid;
	quelvark_tags[quelvark_n_tags].agent_id = agent_id;
	quelvark_n_tags++;
	return 0;
}

static int quelvark_tag(char *payload)
{
	char *agent = strchr(payload, ' ');
	s32 nr, agent_id;
	int err;

	if (!agent)
		return -EINVAL;
	*agent++ = '\0';
	if (quelvark_parse_pid(payload, &nr) ||
	    quelvark_parse_s32(agent, true, &agent_id))
		return -EINVAL;
	mutex_lock(&quelvark_lock);
	err = quelvark_tag_nr(nr, agent_id);
	mutex_unlock(&quelvark_lock);
	return err;
}

static int quelvark_untag(char *payload)
{
	struct pid *pid;
	s32 nr;
	int i;

	if (quelvark_parse_pid(payload, &nr))
		return -EINVAL;
	pid = quelvark_get_task_pid(nr);
	if (!pid)
		return -ESRCH;
	mutex_lock(&quelvark_lock);
	quelvark_prune();
	i = quelvark_find_tag(pid);
	if (i >= 0)
		quelvark_drop_tag(i);
	mutex_unlock(&quelvark_lock);
	put_pid(pid);
	return 0;
}

static int quelvark_set_mode(char *payload)
{
	int mode = match_string(quelvark_mode_names,
				ARRAY_SIZE(quelvark_mode_names), payload);

	if (mode < 0)
		return -EINVAL;
	mutex_lock(&quelvark_lock);
	quelvark_mode = mode;
	mutex_unlock(&quelvark_lock);
	return 0;
}

static ssize_t quelvark_write(const char __user *ubuf, size_t count,
			      int (*act)(char *payload))
{
	char payload[QUELVARK_PAYLOAD_MAX];
	int err = quelvark_take_payload(ubuf, count, payload);

	if (!err)
		err = act(payload);
	return err ? err : count;
}

static ssize_t quelvark_tag_write(struct file *file, const char __user *ubuf,
				  size_t count, loff_t *ppos)
{
	return quelvark_write(ubuf, count, quelvark_tag);
}

static ssize_t quelvark_untag_write(struct file *file,
				    const char __user *ubuf, size_t count,
				    loff_t *ppos)
{
	return quelvark_write(ubuf, count, quelvark_untag);
}

static ssize_t quelvark_mode_write(struct file *file, const char __user *ubuf,
				   size_t count, loff_t *ppos)
{
	return quelvark_write(ubuf, count, quelvark_set_mode);
}

/* "task <pid> <agent id> <comm>", the pid as ns sees it; nothing if unseen. */
static void quelvark_show_task(struct seq_file *m,
			       const struct quelvark_tag *tag,
			       struct pid_namespace *ns)
{
	char comm[TASK_COMM_LEN];
	struct task_struct *task;
	pid_t nr;

	rcu_read_lock();
	task = pid_task(tag->pid, PIDTYPE_PID);
	nr = pid_nr_ns(tag->pid, ns);
	if (task && nr)
		__get_task_comm(comm, sizeof(comm), task);
	rcu_read_unlock();
	if (!task || !nr)
		return;
	seq_printf(m, "task %d %d ", nr, tag->agent_id);
	seq_escape_str(m, comm, ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
	seq_putc(m, '\n');
}

/* bytes bytes of lines of '#', dashes and a line feed; the last may be cut. */
static void quelvark_show_padding(struct seq_file *m, unsigned int bytes)
{
	static const char line[QUELVARK_PADDING_LINE] =
		"#------------------------------"
		"--------------------------------";
	unsigned int len;

	while (bytes) {
		len = min(bytes, (unsigned int)QUELVARK_PADDING_LINE);
		seq_write(m, line, len - 1);
		seq_putc(m, len > 1 ? '\n' : '#');
		bytes -= len;
	}
}

static int quelvark_status_show(struct seq_file *m, void *v)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	unsigned int i;

	mutex_lock(&quelvark_lock);
	quelvark_prune();
	seq_printf(m, "mode %s\n", quelvark_mode_names[quelvark_mode]);
	for (i = 0; i < quelvark_n_agents; i++)
		seq_printf(m, "%d %s role=%s\n", quelvark_agents[i].id,
			   quelvark_agents[i].name, quelvark_agents[i].role);
	for (i = 0; i < quelvark_n_tags; i++)
		quelvark_show_task(m, &quelvark_tags[i], ns);
	mutex_unlock(&quelvark_lock);
	quelvark_show_padding(m, READ_ONCE(status_padding));
	return 0;
}

static int quelvark_status_open(struct inode *inode, struct file *file)
{
	return single_open(file, quelvark_status_show, NULL);
}

static const struct proc_ops quelvark_tag_ops = {
	.proc_write	= quelvark_tag_write,
};

static const struct proc_ops quelvark_untag_ops = {
	.proc_write	= quelvark_untag_write,
};

static const struct proc_ops quelvark_mode_ops = {
	.proc_write	= quelvark_mode_write,
};

static const struct proc_ops quelvark_status_ops = {
	.proc_open	= quelvark_status_open,
	.proc_read	= seq_read,
	.proc_lseek	= seq_lseek,
	.proc_release	= single_release,
};

/* A name or a role: 1 to QUELVARK_WORD_MAX bytes of ASCII '!' to '~'. */
static int quelvark_parse_word(const char *s, char *out)
{
	size_t len = strlen(s);
	size_t i;

	if (!len || len > QUELVARK_WORD_MAX)
		return -EINVAL;
	for (i = 0; i < len; i++)
		if (s[i] < '!' || s[i] > '~' || s[i] == ':' || s[i] == ',')
			return -EINVAL;
	strscpy(out, s, QUELVARK_WORD_MAX + 1);
	return 0;
}

/* One "id:name:role" item; ids must differ from those of list[0..n). */
static int quelvark_parse_agent(char *item, struct quelvark_agent *list,
				unsigned int n)
{
	char *id = strsep(&item, ":");
	char *name = strsep(&item, ":");
	char *role = item;
	unsigned int i;

	if (!name || !role)
		return -EINVAL;
	if (quelvark_parse_s32(id, true, &list[n].id) ||
	    quelvark_parse_word(name, list[n].name) ||
	    quelvark_parse_word(role, list[n].role))
		return -EINVAL;
	for (i = 0; i < n; i++)
		if (list[i].id == list[n].id)
			return -EINVAL;
	return 0;
}

/* Items separated by commas, a trailing line feed allowed; empty: none. */
static int quelvark_parse_agents(char *text, struct quelvark_agent *list,
				 unsigned int *n)
{
	size_t len = strlen(text);
	char *item;
	int err;

	if (len && text[len - 1] == '\n')
		text[len - 1] = '\0';
	*n = 0;
	while ((item = strsep(&text, ",")) != NULL) {
		if (!*item)
			continue;
		if (*n == QUELVARK_MAX_AGENTS)
			return -EINVAL;
		err = quelvark_parse_agent(item, list, *n);
		if (err)
			return err;
		(*n)++;
	}
	return 0;
}

static int quelvark_agents_set(const char *val, const struct kernel_param *kp)
{
	struct quelvark_agent *list;
	unsigned int n;
	char *text;
	int err;

	list = kcalloc(QUELVARK_MAX_AGENTS, sizeof(*list), GFP_KERNEL);
	text = kstrdup(val, GFP_KERNEL);
	err = -ENOMEM;
	if (!list || !text)
		goto out;
	err = quelvark_parse_agents(text, list, &n);
	if (err)
		goto out;
	mutex_lock(&quelvark_lock);
	memcpy(quelvark_agents, list, n * sizeof(*list));
	quelvark_n_agents = n;
	quelvark_drop_unlisted_agents();
	mutex_unlock(&quelvark_lock);
out:
	kfree(text);
	kfree(list);
	return err;
}

static int quelvark_agents_get(char *buffer, const struct kernel_param *kp)
{
	const struct quelvark_agent *agent;
	int len = 0;
	unsigned int i;

	mutex_lock(&quelvark_lock);
	for (i = 0; i < quelvark_n_agents; i++) {
		agent = &quelvark_agents[i];
		len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%d:%s:%s",
				 i ? "," : "", agent->id, agent->name,
				 agent->role);
	}
	mutex_unlock(&quelvark_lock);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops quelvark_agents_ops = {
	.set	= quelvark_agents_set,
	.get	= quelvark_agents_get,
};

static int quelvark_fail_writes_set(const char *val,
				    const struct kernel_param *kp)
{
	int err_no;
	int err = kstrtoint(val, 10, &err_no);

	if (err)
		return err;
	if (err_no < 0 || err_no > MAX_ERRNO)
		return -EINVAL;
	WRITE_ONCE(*(int *)kp->arg, err_no);
	return 0;
}

static const struct kernel_param_ops quelvark_fail_writes_ops = {
	.set	= quelvark_fail_writes_set,
	.get	= param_get_int,
};

static int quelvark_padding_set(const char *val, const struct kernel_param *kp)
{
	unsigned int bytes;
	int err = kstrtouint(val, 10, &bytes);

	if (err)
		return err;
	if (bytes > QUELVARK_PADDING_MAX)
		return -EINVAL;
	WRITE_ONCE(*(unsigned int *)kp->arg, bytes);
	return 0;
}

static const struct kernel_param_ops quelvark_padding_ops = {
	.set	= quelvark_padding_set,
	.get	= param_get_uint,
};

module_param_cb(agents, &quelvark_agents_ops, NULL, 0644);
MODULE_PARM_DESC(agents,
		 "agents as id:name:role items separated by commas (default 1:mira:worker,2:paintr:render)");
module_param_cb(fail_writes, &quelvark_fail_writes_ops, &fail_writes, 0644);
MODULE_PARM_DESC(fail_writes,
		 "0, or an errno with which every write of tag, untag and mode fails");
module_param_cb(status_padding, &quelvark_padding_ops, &status_padding, 0644);
MODULE_PARM_DESC(status_padding,
		 "bytes of '#' lines at the end of status (at most 1048576)");

struct quelvark_file {
	const char *name;
	umode_t mode;
	const struct proc_ops *ops;
};

static const struct quelvark_file quelvark_files[] = {
	{ "tag", 0200, &quelvark_tag_ops },
	{ "untag", 0200, &quelvark_untag_ops },
	{ "mode", 0200, &quelvark_mode_ops },
	{ "status", 0444, &quelvark_status_ops },
};

static int __init quelvark_init(void)
{
	const struct quelvark_file *f;
	unsigned int i;

	quelvark_dir = proc_mkdir("quelvark", NULL);
	if (!quelvark_dir)
		return -ENOMEM;
	for (i = 0; i < ARRAY_SIZE(quelvark_files); i++) {
		f = &quelvark_files[i];
		if (!proc_create(f->name, f->mode, quelvark_dir, f->ops))
			goto err_remove;
	}
	return 0;

err_remove:
	proc_remove(quelvark_dir);
	return -ENOMEM;
}

static void __exit quelvark_exit(void)
{
	/* No file operation runs once proc_remove has returned. */
	proc_remove(quelvark_dir);
	mutex_lock(&quelvark_lock);
	while (quelvark_n_tags)
		quelvark_drop_tag(quelvark_n_tags - 1);
	mutex_unlock(&quelvark_lock);
}

module_init(quelvark_init);
module_exit(quelvark_exit);

MODULE_DESCRIPTION("quelvarkd's control files: tasks tagged to agents, a mode");
MODULE_AUTHOR("The quelvark developers");
MODULE_LICENSE("Dual MIT/GPL");
