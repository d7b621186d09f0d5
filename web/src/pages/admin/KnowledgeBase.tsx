// The knowledge documents: list with search, add and edit (with the name check as the user types,
// a character count and a progress bar while a long document is cut and embedded), detail and
// delete, and the import of files (ImportFiles.tsx), picked or dropped anywhere on the page.
import {
  DeleteOutlined,
  EditOutlined,
  EyeOutlined,
  FileTextOutlined,
  PlusOutlined,
  ReloadOutlined,
  SearchOutlined,
  ImportOutlined,
  UploadOutlined,
} from '@ant-design/icons';
import {
  Alert,
  App,
  Button,
  Card,
  Descriptions,
  Drawer,
  Form,
  Input,
  Popconfirm,
  Progress,
  Space,
  Spin,
  Table,
  Typography,
  type TableColumnsType,
} from 'antd';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ApiError, errorText } from '../../api/client';
import { StatusOtherEdit } from '../../api/codes';
import {
  addKnowledge,
  checkKnowledgeName,
  deleteKnowledge,
  editKnowledge,
  knowledgeDetail,
  knowledgeLimits,
  knowledgeProgress,
  listKnowledge,
} from '../../api/knowledge';
import type { Knowledge, KnowledgeProgress } from '../../api/types';
import { byteSize, charCount, localTime, thousands, utf8Bytes } from '../../utils/format';
import ImportFiles, { dragHasFiles } from './ImportFiles';

// What a document's request body may weigh, as the server says (/kn/limits); null until known.
function useMaxBody(): number | null {
  const [maxBody, setMaxBody] = useState<number | null>(null);
  useEffect(() => {
    knowledgeLimits()
      .then((l) => setMaxBody(l.maxbody))
      .catch(() => undefined);
  }, []);
  return maxBody;
}

function ProgressList({ jobs }: { jobs: KnowledgeProgress[] }) {
  if (jobs.length === 0) return null;
  return (
    <Alert
      type="info"
      showIcon
      style={{ marginBottom: 12 }}
      message="正在写入知识库"
      description={
        <div data-testid="kn-progress">
          {jobs.map((j, i) => (
            <div key={i}>
              <Typography.Text>
                {j.op === 'edit' ? '更新' : '添加'}「{j.name}」:已向量化 {thousands(j.embedded)} / {thousands(j.total)} 段
              </Typography.Text>
              <Progress percent={j.total > 0 ? Math.floor((j.embedded / j.total) * 100) : 0} status="active" />
            </div>
          ))}
        </div>
      }
    />
  );
}

export default function KnowledgeBase() {
  const { message } = App.useApp();
  const maxBody = useMaxBody();
  const [rows, setRows] = useState<Knowledge[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState<Knowledge | null>(null);
  const [open, setOpen] = useState(false);
  const [loadingDoc, setLoadingDoc] = useState(false);
  const [saving, setSaving] = useState(false);
  const [jobs, setJobs] = useState<KnowledgeProgress[]>([]);
  const [viewing, setViewing] = useState<Knowledge | null>(null);
  const [viewLoading, setViewLoading] = useState(false);
  const [form] = Form.useForm();
  const content: string = Form.useWatch('txtcontent', form) ?? '';
  const fileRef = useRef<HTMLInputElement>(null);
  const polling = useRef<number | null>(null);
  const [importing, setImporting] = useState(false);
  const [dropped, setDropped] = useState<File[]>([]);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(await listKnowledge());
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [message]);

  const poll = useCallback(async () => {
    try {
      setJobs(await knowledgeProgress());
    } catch {
      setJobs([]);
    }
  }, []);

  useEffect(() => {
    load();
    poll();
    return () => {
      if (polling.current) window.clearInterval(polling.current);
    };
  }, [load, poll]);

  // Others' adds in flight are shown too, and refreshed while any is running.
  useEffect(() => {
    if (jobs.length > 0 && !polling.current) {
      polling.current = window.setInterval(poll, 1000);
    } else if (jobs.length === 0 && polling.current && !saving) {
      window.clearInterval(polling.current);
      polling.current = null;
      load();
    }
  }, [jobs, poll, saving, load]);

  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    if (!q) return rows;
    return rows.filter((r) => r.name.toLowerCase().includes(q) || (r.description ?? '').toLowerCase().includes(q));
  }, [rows, search]);

  const openAdd = () => {
    setEditing(null);
    form.resetFields();
    setOpen(true);
  };

  const openEdit = async (r: Knowledge) => {
    setLoadingDoc(true);
    try {
      const doc = await knowledgeDetail(r.id);
      setEditing(doc);
      form.resetFields();
      form.setFieldsValue({ name: doc.name, description: doc.description, txtcontent: doc.content?.txtcontent ?? '' });
      setOpen(true);
    } catch (e) {
      message.error(errorText(e));
      load();
    } finally {
      setLoadingDoc(false);
    }
  };

  const view = async (r: Knowledge) => {
    setViewing(r);
    setViewLoading(true);
    try {
      setViewing(await knowledgeDetail(r.id));
    } catch (e) {
      setViewing(null);
      message.error(errorText(e));
      load();
    } finally {
      setViewLoading(false);
    }
  };

  const save = async () => {
    let v: { name: string; description: string; txtcontent: string };
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    const text = v.txtcontent ?? '';
    const record: Partial<Knowledge> = {
      id: editing?.id ?? 0,
      ts: editing?.ts,
      name: v.name.trim(),
      description: v.description ?? '',
      content: { txtcontent: text, txtjsonb: '', datasize: utf8Bytes(text) },
    };
    // Refused here with the figures, rather than by the server with a bare "HTTP 413".
    const bodyBytes = utf8Bytes(JSON.stringify(record));
    if (maxBody !== null && bodyBytes > maxBody) {
      message.error(`文档过大(${byteSize(bodyBytes)},服务器最多接受 ${byteSize(maxBody)})`);
      return;
    }
    setSaving(true);
    if (!polling.current) polling.current = window.setInterval(poll, 1000);
    try {
      if (editing) await editKnowledge(record);
      else await addKnowledge(record);
      message.success(editing ? '文档已更新' : '文档已加入知识库');
      setOpen(false);
    } catch (e) {
      if (e instanceof ApiError && e.status === StatusOtherEdit) {
        message.warning('文档已被其他用户修改或删除,已重新加载列表');
        setOpen(false);
      } else message.error(errorText(e));
    } finally {
      setSaving(false);
      await poll();
      await load();
    }
  };

  const remove = async (r: Knowledge) => {
    try {
      await deleteKnowledge(r);
      message.success(`已删除「${r.name}」`);
    } catch (e) {
      if (e instanceof ApiError && e.status === StatusOtherEdit) message.warning('文档已被其他用户修改或删除,已重新加载');
      else message.error(errorText(e));
    }
    load();
  };

  const importFile = async (f: File | undefined) => {
    if (!f) return;
    if (maxBody !== null && f.size > maxBody) {
      message.error(`文件过大(${byteSize(f.size)},服务器最多接受 ${byteSize(maxBody)})`);
      return;
    }
    const text = await f.text();
    form.setFieldsValue({ txtcontent: text });
    if (!form.getFieldValue('name')) {
      form.setFieldsValue({ name: f.name.replace(/\.[^.]+$/, '') });
      form.validateFields(['name']).catch(() => undefined);
    }
    if (fileRef.current) fileRef.current.value = '';
  };

  const person = (p?: { id: number; name: string; code: string }) => (p && p.id > 0 ? p.name || p.code : '');
  const columns: TableColumnsType<Knowledge> = [
    {
      title: '名称',
      dataIndex: 'name',
      key: 'name',
      sorter: (a, b) => a.name.localeCompare(b.name, 'zh-CN'),
      render: (v: string, r) => (
        <Button type="link" style={{ padding: 0 }} onClick={() => view(r)}>
          <FileTextOutlined /> {v}
        </Button>
      ),
    },
    { title: '说明', dataIndex: 'description', key: 'description', ellipsis: true, responsive: ['md'] },
    {
      title: '大小',
      key: 'size',
      width: 100,
      sorter: (a, b) => (a.content?.datasize ?? 0) - (b.content?.datasize ?? 0),
      render: (_, r) => byteSize(r.content?.datasize ?? 0),
    },
    { title: '创建人', key: 'createuser', render: (_, r) => person(r.createuser), responsive: ['lg'] },
    { title: '更新时间', key: 'modifydate', render: (_, r) => localTime(r.modifydate || r.createdate), responsive: ['md'] },
    {
      title: '操作',
      key: 'actions',
      width: 200,
      render: (_, r) => (
        <Space size={0}>
          <Button type="link" size="small" icon={<EyeOutlined />} onClick={() => view(r)}>
            查看
          </Button>
          <Button type="link" size="small" icon={<EditOutlined />} onClick={() => openEdit(r)}>
            编辑
          </Button>
          <Popconfirm
            title={`删除「${r.name}」?`}
            description="删除后,提问将不再参考这篇文档。"
            okText="删除"
            cancelText="取消"
            okButtonProps={{ danger: true }}
            onConfirm={() => remove(r)}
          >
            <Button type="link" size="small" danger icon={<DeleteOutlined />}>
              删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  const chars = charCount(content);
  const savingJob = saving ? jobs.find((j) => j.name === (form.getFieldValue('name') ?? '').trim()) : undefined;

  return (
    <>
      <Card
        className="page-card"
        data-testid="kn-page"
        onDragOver={(e) => {
          if (!dragHasFiles(e) || open) return;
          e.preventDefault();
        }}
        onDrop={(e) => {
          if (open || e.dataTransfer.files.length === 0) return;
          e.preventDefault();
          setDropped(Array.from(e.dataTransfer.files));
          setImporting(true);
        }}
      >
        <ProgressList jobs={saving ? jobs.filter((j) => j !== savingJob) : jobs} />
        <div className="toolbar">
          <Input
            allowClear
            prefix={<SearchOutlined />}
            placeholder="搜索名称或说明"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            style={{ maxWidth: 280 }}
            aria-label="搜索文档"
          />
          <span className="grow" />
          <Button icon={<ReloadOutlined />} onClick={load} aria-label="刷新" />
          <Button
            icon={<ImportOutlined />}
            onClick={() => {
              setDropped([]);
              setImporting(true);
            }}
          >
            导入文件
          </Button>
          <Button type="primary" icon={<PlusOutlined />} onClick={openAdd} loading={loadingDoc}>
            新增文档
          </Button>
        </div>
        <Table<Knowledge>
          rowKey="id"
          loading={loading}
          dataSource={shown}
          columns={columns}
          pagination={{ pageSize: 10, showTotal: (n) => `共 ${n} 篇` }}
          scroll={{ x: 'max-content' }}
          locale={{ emptyText: '知识库还是空的,点击「新增文档」添加第一篇' }}
        />
      </Card>

      <Drawer
        title={editing ? `编辑文档:${editing.name}` : '新增文档'}
        open={open}
        onClose={() => !saving && setOpen(false)}
        width={Math.min(760, typeof window === 'undefined' ? 760 : window.innerWidth)}
        maskClosable={!saving}
        destroyOnHidden
        forceRender
        extra={
          <Space>
            <Button onClick={() => setOpen(false)} disabled={saving}>
              取消
            </Button>
            <Button type="primary" onClick={save} loading={saving}>
              保存
            </Button>
          </Space>
        }
      >
        <Form form={form} layout="vertical" preserve={false} disabled={saving}>
          <Form.Item
            name="name"
            label="名称"
            hasFeedback
            validateDebounce={400}
            rules={[
              { required: true, whitespace: true, message: '请输入文档名称' },
              { max: 100, message: '最多 100 个字符' },
              {
                validator: async (_, v: string) => {
                  if (!v || !v.trim()) return;
                  try {
                    await checkKnowledgeName(v.trim(), editing?.id ?? 0);
                  } catch (e) {
                    throw new Error(errorText(e));
                  }
                },
              },
            ]}
          >
            <Input placeholder="例如:员工考勤管理制度" />
          </Form.Item>
          <Form.Item name="description" label="说明">
            <Input placeholder="一句话说明文档的内容(可选)" maxLength={200} />
          </Form.Item>
          <Form.Item
            name="txtcontent"
            label={
              <Space>
                <span>正文</span>
                <Button size="small" icon={<UploadOutlined />} onClick={() => fileRef.current?.click()}>
                  导入文本文件
                </Button>
              </Space>
            }
            extra={`${thousands(chars)} 字 · ${byteSize(utf8Bytes(content))}`}
            rules={[{ required: true, whitespace: true, message: '请输入或导入文档正文' }]}
          >
            <Input.TextArea rows={18} placeholder="粘贴文档正文;段落之间空一行,检索效果更好" aria-label="正文" />
          </Form.Item>
          <input
            ref={fileRef}
            type="file"
            accept=".txt,.md,.csv,.json,.html,.htm,text/*"
            hidden
            onChange={(e) => importFile(e.target.files?.[0])}
          />
        </Form>
        {saving && (
          <div data-testid="save-progress">
            <Typography.Text type="secondary">
              {savingJob ? `正在切分并向量化:${thousands(savingJob.embedded)} / ${thousands(savingJob.total)} 段` : '正在保存…'}
            </Typography.Text>
            <Progress
              percent={savingJob && savingJob.total > 0 ? Math.floor((savingJob.embedded / savingJob.total) * 100) : 0}
              status="active"
            />
          </div>
        )}
      </Drawer>

      <ImportFiles open={importing} dropped={dropped} maxBody={maxBody} onClose={() => setImporting(false)} onStored={load} />

      <Drawer
        title={viewing?.name}
        open={!!viewing}
        onClose={() => setViewing(null)}
        width={Math.min(760, typeof window === 'undefined' ? 760 : window.innerWidth)}
      >
        {viewing && (
          <>
            <Descriptions column={1} size="small" bordered style={{ marginBottom: 16 }}>
              <Descriptions.Item label="说明">{viewing.description || '-'}</Descriptions.Item>
              <Descriptions.Item label="大小">
                {byteSize(viewing.content?.datasize ?? 0)}
                {viewing.content?.txtcontent ? ` · ${thousands(charCount(viewing.content.txtcontent))} 字` : ''}
              </Descriptions.Item>
              <Descriptions.Item label="创建">
                {localTime(viewing.createdate)} {person(viewing.createuser)}
              </Descriptions.Item>
              <Descriptions.Item label="修改">
                {localTime(viewing.modifydate)} {person(viewing.modifyuser)}
              </Descriptions.Item>
            </Descriptions>
            {viewLoading ? (
              <Spin />
            ) : viewing.content?.txtcontent ? (
              <pre className="doc-text">{viewing.content.txtcontent}</pre>
            ) : (
              <Typography.Text type="secondary">(正文为空)</Typography.Text>
            )}
          </>
        )}
      </Drawer>
    </>
  );
}
